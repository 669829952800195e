#pragma once
// Quoted text for debug forms, apart from the descriptor text forms so that
// code that knows no protobuf type can use it.
#include <string>
#include <string_view>

namespace vantro {

// A string in double quotes with \" \\ \t \r \n and \u{hex} escapes.
std::string escape_quoted(std::string_view s);

}  // namespace vantro
