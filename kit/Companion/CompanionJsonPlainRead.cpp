// read() through the strict reader alone, for a program that must start
// cheaply (the hook): it gives the same trees and errors as
// CompanionJsonRead.cpp's, and linking it keeps simdjson out of the program.
// A program links one of the two, never both.

#include "CompanionJson.h"

namespace tarnwick::cjson {

Json read(std::string_view text, int maxDepth) {
    return readStrict(text, maxDepth);
}

}  // namespace tarnwick::cjson
