#include "hardware/serial_ports.hpp"

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <system_error>
#include <tuple>

namespace fs = std::filesystem;

namespace vantro::hardware {
namespace {

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

bool is_char_device(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

// A built-in port with a UART behind it: a terminal whose driver reports a
// known UART type.
bool uart_answers(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  serial_struct info{};
  const bool answers = ::isatty(fd) && ::ioctl(fd, TIOCGSERIAL, &info) == 0 && info.type != PORT_UNKNOWN;
  ::close(fd);
  return answers;
}

// Orders ttyUSB2 before ttyUSB10: the name, then its trailing number.
std::tuple<std::string, long, std::string> natural_key(const std::string& path) {
  std::size_t digits = path.size();
  while (digits > 0 && std::isdigit(static_cast<unsigned char>(path[digits - 1]))) --digits;
  const long number = digits < path.size() ? std::stol(path.substr(digits, 18)) : -1;
  return {path.substr(0, digits), number, path};
}

// Device path (as canonical as the directory allows) -> its by-id name.
std::map<std::string, std::string> stable_names(const fs::path& dev) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dev / "serial" / "by-id", ec)) {
    const auto target = fs::canonical(entry.path(), ec);
    if (ec || !is_char_device(target)) continue;
    out.emplace(target.string(), entry.path().string());
  }
  return out;
}

}  // namespace

std::vector<SerialPortInfo> list_serial_ports(const std::string& dev_dir) {
  const fs::path dev(dev_dir);
  auto by_id = stable_names(dev);
  std::vector<SerialPortInfo> usb, builtin;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dev, ec)) {
    const std::string name = entry.path().filename().string();
    const bool is_usb = starts_with(name, "ttyUSB") || starts_with(name, "ttyACM");
    const bool is_builtin = starts_with(name, "ttyS");
    if (!is_usb && !is_builtin) continue;
    if (!is_char_device(entry.path())) continue;
    // The by-id links point at the device itself; match by what each names.
    const auto canonical = fs::canonical(entry.path(), ec);
    std::string stable;
    if (!ec) {
      auto it = by_id.find(canonical.string());
      if (it != by_id.end()) {
        stable = it->second;
        by_id.erase(it);
      }
    }
    if (is_usb || !stable.empty()) {
      usb.push_back({entry.path().string(), stable, true});
    } else if (uart_answers(entry.path())) {
      builtin.push_back({entry.path().string(), "", false});
    }
  }
  // A by-id device under another name (a driver of its own) is USB too.
  for (const auto& [target, stable] : by_id) usb.push_back({target, stable, true});
  const auto by_name = [](const SerialPortInfo& a, const SerialPortInfo& b) {
    return natural_key(a.path) < natural_key(b.path);
  };
  std::sort(usb.begin(), usb.end(), by_name);
  std::sort(builtin.begin(), builtin.end(), by_name);
  usb.insert(usb.end(), builtin.begin(), builtin.end());
  return usb;
}

}  // namespace vantro::hardware
