// The text of the main window's address label.
#pragma once

#include <string>
#include <vector>

namespace window {

// "Порт <port>, ip-адреса  <addresses>": two spaces before the first address, the addresses
// joined by "; ". port is used as given.
std::string ListenText(const std::string& port, const std::vector<std::string>& ipList);

} // namespace window
