// Passes Parquet files between builds for different machines: the ARM64 build (run under emulation)
// writes a set and the x86-64 build reads it back, and the other way round. Byte order and alignment
// are where a port breaks, so every value must come back bit for bit.
//   pq_exchange write DIR                  writes the set into DIR
//   pq_exchange check DIR [NODE_MODULES]   reads it back with our reader, and with hyparquet when the
//                                          npm tools are given
// Exit status: 0 every file read back exactly, 1 a difference (printed), 2 usage.
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "InteropColumns.h"

namespace {

using namespace pq_interop;

struct ExchangeFile {
  std::string name;
  std::function<std::vector<OurColumn>()> columns;
};

// Edge values of every type; odd string lengths put the values after them off their natural alignment.
const std::vector<ExchangeFile>& exchangeFiles() {
  static const std::vector<ExchangeFile> files = {
      {"edge", [] { return edgeCaseColumns(1000); }},
      {"empty", [] { return edgeCaseColumns(0); }},
      {"pages",
       [] {
         auto columns = edgeCaseColumns(100000);
         // several data pages per chunk
         for (std::size_t r = 0; r < columns[5].strings.size(); ++r) {
           columns[5].strings[r] += std::string(r % 23, static_cast<char>('a' + r % 26));
         }
         return columns;
       }},
  };
  return files;
}

template <typename DType>
void readColumn(pq::RowGroupReader& group, int column, json& out) {
  auto reader = std::dynamic_pointer_cast<pq::TypedColumnReader<DType>>(group.Column(column));
  if (!reader) throw std::runtime_error("column " + std::to_string(column) + " has no reader of its type");
  constexpr std::int64_t kBatch = 333;
  auto batch = std::make_unique<typename DType::c_type[]>(kBatch);
  while (reader->HasNext()) {
    std::int64_t read = 0;
    reader->ReadBatch(kBatch, nullptr, nullptr, batch.get(), &read);
    if (read <= 0 || read > kBatch) throw std::runtime_error("ReadBatch returned " + std::to_string(read));
    for (std::int64_t i = 0; i < read; ++i) out.push_back(form(batch[i]));
  }
}

// Our reader's account of a file, in the shape read-parquet.mjs prints.
json readWithOurs(const fs::path& file) {
  auto reader = pq::FileReader::OpenFile(file.string());
  auto md = reader->metadata();
  json columns = json::array();
  for (int c = 0; c < md->num_columns(); ++c) {
    const auto& d = md->column(c);
    columns.push_back({{"name", d.name},
                       {"type", typeName(d.physical_type)},
                       {"required", d.repetition == pq::Repetition::REQUIRED},
                       {"string", d.converted_type == pq::ConvertedType::UTF8},
                       {"values", json::array()}});
  }
  for (int g = 0; g < md->num_row_groups(); ++g) {
    auto group = reader->RowGroup(g);
    for (int c = 0; c < md->num_columns(); ++c) {
      json& values = columns[static_cast<std::size_t>(c)]["values"];
      switch (md->column(c).physical_type) {
        case pq::Type::BOOLEAN: readColumn<pq::BooleanType>(*group, c, values); break;
        case pq::Type::INT32: readColumn<pq::Int32Type>(*group, c, values); break;
        case pq::Type::INT64: readColumn<pq::Int64Type>(*group, c, values); break;
        case pq::Type::FLOAT: readColumn<pq::FloatType>(*group, c, values); break;
        case pq::Type::DOUBLE: readColumn<pq::DoubleType>(*group, c, values); break;
        case pq::Type::BYTE_ARRAY: readColumn<pq::ByteArrayType>(*group, c, values); break;
        default: throw std::runtime_error("unexpected physical type in column " + std::to_string(c));
      }
    }
  }
  reader->Close();
  return {{"rows", md->num_rows()}, {"columns", columns}};
}

int write(const fs::path& dir) {
  fs::create_directories(dir);
  for (const auto& f : exchangeFiles()) writeOurFile(dir / (f.name + ".parquet"), f.columns());
  std::cout << "wrote " << exchangeFiles().size() << " files to " << dir.string() << "\n";
  return 0;
}

int check(const fs::path& dir, const std::string& nodeModules) {
  const fs::path script = fs::path(TALVEK_SOURCE_DIR) / "tests/pq/interop/read-parquet.mjs";
  int differences = 0;
  auto report = [&](const std::string& reader, const std::string& file, const std::vector<std::string>& found) {
    for (const auto& d : found) std::cerr << reader << " reading " << file << ": " << d << "\n";
    differences += static_cast<int>(found.size());
  };
  for (const auto& f : exchangeFiles()) {
    const fs::path file = dir / (f.name + ".parquet");
    const auto columns = f.columns();
    try {
      report("our reader", file.string(), readBackDifferences(columns, readWithOurs(file)));
    } catch (const std::exception& e) {
      report("our reader", file.string(), {std::string("failed: ") + e.what()});
    }
    if (nodeModules.empty()) continue;
    const fs::path out = dir / (f.name + ".hyparquet.json");
    std::string error = runNode(nodeModules, script, {"hyparquet", file.string()}, out);
    if (!error.empty()) {
      report("hyparquet", file.string(), {error});
      continue;
    }
    report("hyparquet", file.string(), readBackDifferences(columns, json::parse(readText(out))));
  }
  if (differences > 0) return 1;
  std::cout << "read back " << exchangeFiles().size() << " files from " << dir.string() << " exactly"
            << (nodeModules.empty() ? "" : " (our reader and hyparquet)") << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string usage = "usage: pq_exchange write DIR | pq_exchange check DIR [NODE_MODULES]\n";
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() == 2 && args[0] == "write") return write(args[1]);
    if ((args.size() == 2 || args.size() == 3) && args[0] == "check") {
      return check(args[1], args.size() == 3 ? args[2] : "");
    }
  } catch (const std::exception& e) {
    std::cerr << "pq_exchange: " << e.what() << "\n";
    return 1;
  }
  std::cerr << usage;
  return 2;
}
