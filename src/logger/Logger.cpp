#include "logger/Logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

std::shared_ptr<talvek::pq::schema::Node> Logger::primitive(const char* name, talvek::pq::Type type,
                                                            talvek::pq::ConvertedType converted) {
  return talvek::pq::schema::PrimitiveNode::Make(name, talvek::pq::Repetition::REQUIRED, type, converted, -1, -1, -1,
                                                 -1);
}

bool Logger::hasFooter(const std::string& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  return !ec && size > 11;
}

bool Logger::fileExists(const std::string& path) {
  // Non-blocking: a FIFO named like a log file (a stick is untrusted) must not hang the reader.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}
