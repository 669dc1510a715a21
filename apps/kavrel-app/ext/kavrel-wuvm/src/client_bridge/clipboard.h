#pragma once

// Text to the desktop clipboard through the first clipboard program that takes it.

#include <string>
#include <string_view>
#include <vector>

namespace kavrel::wuvm::client_bridge {

// wl-copy, then xclip, then xsel, each with the arguments that make it read the clipboard
// selection from its standard input.
std::vector<std::vector<std::string>> clipboard_commands();

// Whether a clipboard program took the text and exited with 0.
bool copy_to_clipboard(std::string_view text);

}  // namespace kavrel::wuvm::client_bridge
