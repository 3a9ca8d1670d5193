// The text of the main window's address label.
#include "window/listen_text.hpp"

namespace window {

std::string ListenText(const std::string& port, const std::vector<std::string>& ipList) {
  std::string addresses;
  for (size_t i = 0; i < ipList.size(); i++) {
    if (i > 0)
      addresses += "; ";
    addresses += ipList[i];
  }
  return "Порт " + port + ", ip-адреса  " + addresses;
}

} // namespace window
