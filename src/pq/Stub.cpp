// Temporary bodies so the library links while the implementation is written.
#include "pq/pq.h"

namespace talvek::pq {
namespace detail {
// Empty but complete types. A smart pointer such as std::unique_ptr needs its target complete
// where it is destroyed, which matters for destructors defaulted in this file.
class ChunkDecoder {};
class Source {};
}  // namespace detail
namespace {
// [[noreturn]] tells the compiler that control does not come back, so functions with a return type
// can call this and need no return statement.
[[noreturn]] void notImplemented() { throw ParquetException("not implemented"); }
}  // namespace

// A const at namespace scope is local to its file unless an earlier declaration made it extern, so
// other files can link to it only with such a declaration in a header.
const char* const kCreatedBy = "talvek-pq version 1.0";

// An error message built with one of these overloads is never finished: the caller sees "not
// implemented" instead.
std::string toString(Type) { notImplemented(); }
std::string toString(ConvertedType) { notImplemented(); }
std::string toString(Repetition) { notImplemented(); }
std::string toString(Encoding) { notImplemented(); }
std::string toString(Compression) { notImplemented(); }

namespace schema {
// Stores its arguments unchecked: the base takes the four attributes common to all nodes, and this
// class keeps the type, length, precision and scale.
PrimitiveNode::PrimitiveNode(std::string name, Repetition repetition, Type type, ConvertedType converted_type,
                             int length, int precision, int scale, int field_id)
    : Node(std::move(name), repetition, converted_type, field_id),
      type_(type), length_(length), precision_(precision), scale_(scale) {}
// Parameters stay unnamed because the body does not use them. The default arguments belong to the
// declaration in the header and must not be repeated here.
NodePtr PrimitiveNode::Make(std::string, Repetition, Type, ConvertedType, int, int, int, int) { notImplemented(); }
// fields arrives by value and is moved on, so the child pointers are not copied a second time.
GroupNode::GroupNode(std::string name, Repetition repetition, NodeVector fields, ConvertedType converted_type,
                     int field_id)
    : Node(std::move(name), repetition, converted_type, field_id), fields_(std::move(fields)) {}
NodePtr GroupNode::Make(std::string, Repetition, const NodeVector&, ConvertedType, int) { notImplemented(); }
}  // namespace schema

// These stream members are also defined in src/pq/OutputStream.cpp. A program may hold one
// definition of each, so a build links one file or the other.
std::shared_ptr<FileOutputStream> FileOutputStream::Open(const std::string&, bool) { notImplemented(); }
// buffer_ starts empty and position_ at 0 from its initializer in the class.
FileOutputStream::FileOutputStream(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
FileOutputStream::~FileOutputStream() = default;
void FileOutputStream::Write(const void*, std::size_t) { notImplemented(); }
void FileOutputStream::Flush() { notImplemented(); }
void FileOutputStream::Sync() { notImplemented(); }
void FileOutputStream::Close() { notImplemented(); }
// Tell, Close and buffer are inline in the header and work regardless; as nothing can be appended,
// Tell stays at 0.
void BufferOutputStream::Write(const void*, std::size_t) { notImplemented(); }

// Must come before the constructor and destructor below, since destroying impl_ needs the complete
// type.
struct FileWriter::Impl {};
FileWriter::FileWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileWriter::~FileWriter() = default;
std::unique_ptr<FileWriter> FileWriter::Open(std::shared_ptr<OutputStream>, const schema::NodePtr&) { notImplemented(); }
int FileWriter::num_columns() const { notImplemented(); }
// Returns a reference, so raising also avoids having to supply an object that outlives the call.
const ColumnDescriptor& FileWriter::column(int) const { notImplemented(); }
void FileWriter::AppendBool(int, bool) { notImplemented(); }
void FileWriter::AppendInt32(int, std::int32_t) { notImplemented(); }
void FileWriter::AppendInt64(int, std::int64_t) { notImplemented(); }
void FileWriter::AppendFloat(int, float) { notImplemented(); }
void FileWriter::AppendByteArray(int, std::string_view) { notImplemented(); }
std::int64_t FileWriter::num_values(int) const { notImplemented(); }
void FileWriter::Close() { notImplemented(); }
bool FileWriter::closed() const { notImplemented(); }

// As with FileWriter::column, the reference results need no backing object because control never
// returns.
const ColumnDescriptor& FileMetaData::column(int) const { notImplemented(); }
const RowGroupMetaData& FileMetaData::RowGroup(int) const { notImplemented(); }
std::shared_ptr<FileMetaData> FileMetaData::Parse(const std::uint8_t*, std::size_t) { notImplemented(); }

ColumnReader::~ColumnReader() = default;
bool ColumnReader::HasNext() { notImplemented(); }
std::int64_t ColumnReader::ReadValues(std::int64_t, void*) { notImplemented(); }
std::shared_ptr<ColumnReader> RowGroupReader::Column(int) { notImplemented(); }
// Neither way of opening returns, so no FileReader comes out of them.
std::unique_ptr<FileReader> FileReader::OpenFile(const std::string&) { notImplemented(); }
std::unique_ptr<FileReader> FileReader::OpenBuffer(const void*, std::size_t) { notImplemented(); }
FileReader::~FileReader() = default;
std::shared_ptr<RowGroupReader> FileReader::RowGroup(int) { notImplemented(); }
void FileReader::Close() { notImplemented(); }

// Accepts a null writer, unlike the constructor in src/pq/StreamWriter.cpp. Construction succeeds,
// and the first insertion raises.
StreamWriter::StreamWriter(std::unique_ptr<FileWriter> writer) : writer_(std::move(writer)) {}
StreamWriter::~StreamWriter() = default;
StreamWriter& StreamWriter::operator<<(bool) { notImplemented(); }
StreamWriter& StreamWriter::operator<<(std::int32_t) { notImplemented(); }
StreamWriter& StreamWriter::operator<<(std::int64_t) { notImplemented(); }
StreamWriter& StreamWriter::operator<<(float) { notImplemented(); }
StreamWriter& StreamWriter::operator<<(const std::string&) { notImplemented(); }
StreamWriter& StreamWriter::operator<<(std::string_view) { notImplemented(); }
StreamWriter& StreamWriter::operator<<(const char*) { notImplemented(); }
StreamWriter& StreamWriter::operator<<(EndRowType) { notImplemented(); }
void StreamWriter::EndRow() { notImplemented(); }
void StreamWriter::Close() { notImplemented(); }
int StreamWriter::num_columns() const { notImplemented(); }

// Needed complete by the constructor as well as the destructor, because either may have to destroy
// columns_.
struct StreamReader::Column {};
// metadata_ stays null and eof_ false. A loop that runs until eof() therefore ends through the
// exception from its first extraction.
StreamReader::StreamReader(std::unique_ptr<FileReader> reader) : reader_(std::move(reader)) {}
StreamReader::~StreamReader() = default;
StreamReader& StreamReader::operator>>(bool&) { notImplemented(); }
StreamReader& StreamReader::operator>>(std::int32_t&) { notImplemented(); }
StreamReader& StreamReader::operator>>(std::int64_t&) { notImplemented(); }
StreamReader& StreamReader::operator>>(float&) { notImplemented(); }
StreamReader& StreamReader::operator>>(std::string&) { notImplemented(); }
StreamReader& StreamReader::operator>>(EndRowType) { notImplemented(); }
void StreamReader::EndRow() { notImplemented(); }
// Raises without touching metadata_, which the constructor above leaves null.
int StreamReader::num_columns() const { notImplemented(); }
std::int64_t StreamReader::num_rows() const { notImplemented(); }
void StreamReader::Close() { notImplemented(); }
}  // namespace talvek::pq
