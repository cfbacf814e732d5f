/*
 * Answers lookups on the route table and on one request's bound arguments, and formats two kinds
 * of text: route titles and server-sent events. Routes enter through add(), directly or by way of
 * include(), which mounts a group's routes under its prefix. Lookup is by exact method and path.
 * An argument lookup either throws for a name that was never bound or reports its absence,
 * depending on the accessor.
 */
#include "http/routes.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <system_error>

namespace platform::http {

namespace {
const std::vector<std::string> EMPTY_LIST;
}

// A missing name is a mistake in the route's declaration or handler, not in the request, hence
// logic_error instead of an HttpError.
const std::string& Arguments::text(const std::string& name) const {
  auto it = texts_.find(name);
  if (it == texts_.end()) throw std::logic_error("parameter not bound: " + name);
  return it->second;
}

std::optional<std::string> Arguments::optional_text(const std::string& name) const {
  auto it = texts_.find(name);
  if (it == texts_.end()) return std::nullopt;
  return it->second;
}

// An unbound list reads as empty, through a shared constant that outlives the reference returned.
const std::vector<std::string>& Arguments::list(const std::string& name) const {
  auto it = lists_.find(name);
  return it == lists_.end() ? EMPTY_LIST : it->second;
}

const UploadedFile& Arguments::file(const std::string& name) const {
  auto it = files_.find(name);
  if (it == files_.end()) throw std::logic_error("file parameter not bound: " + name);
  return it->second;
}

std::string UploadedFile::read() const {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open upload");
  std::string bytes;
  bytes.resize(size);
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes before `size` is reached means the file is shorter than recorded. read() sets no
    // errno then, so EIO stands in.
    if (n <= 0) {
      const int error = n < 0 ? errno : EIO;
      ::close(fd);
      throw std::system_error(error, std::generic_category(), "cannot read upload");
    }
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return bytes;
}

// The index holds positions, not pointers, because routes_ moves its elements as it grows. For the
// same reason a pointer from find() is good only until the next add().
void RouteTable::add(Route route) {
  const auto key = std::make_pair(route.method, route.path);
  if (index_.count(key))
    throw std::logic_error("route declared twice: " + route.method + " " + route.path);
  index_[key] = routes_.size();
  routes_.push_back(std::move(route));
}

void RouteTable::include(const RouteGroup& group) {
  for (Route route : group.routes) {
    route.path = group.prefix + route.path;
    route.tag = group.tag;
    add(std::move(route));
  }
}

const Route* RouteTable::find(const std::string& method, const std::string& path) const {
  auto it = index_.find({method, path});
  return it == index_.end() ? nullptr : &routes_[it->second];
}

bool RouteTable::has_path(const std::string& path) const {
  for (const auto& r : routes_) {
    if (r.path == path) return true;
  }
  return false;
}

std::string title_from_handler_name(const std::string& name) {
  std::string out;
  bool start = true;
  for (char c : name) {
    if (c == '_') {
      // A run of underscores gives one space and a leading one gives none: "_get__version_"
      // becomes "Get Version".
      if (!out.empty() && out.back() != ' ') out += ' ';
      start = true;
      continue;
    }
    out += start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    start = false;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string server_sent_event(std::string_view data, std::string_view event) {
  std::string out;
  out.reserve(data.size() + event.size() + 16);
  if (!event.empty()) {
    out += "event: ";
    for (const char c : event) out += c == '\r' || c == '\n' ? ' ' : c;
    out += '\n';
  }
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = data.find_first_of("\r\n", begin);
    out += "data: ";
    out += data.substr(begin, end == std::string_view::npos ? end : end - begin);
    out += '\n';
    if (end == std::string_view::npos) break;
    // CRLF counts as one break: in "a\r\nb" the break is at 1 and the next line begins at 3. Data
    // ending in a break yields a last, empty data line.
    begin = end + (data[end] == '\r' && end + 1 < data.size() && data[end + 1] == '\n' ? 2 : 1);
  }
  out += '\n';
  return out;
}

}  // namespace platform::http
