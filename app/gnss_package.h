#pragma once
// The GNSS plug-in package: every GNSS plug-in type under its type key, entered in the creator
// registry in one place and in one order, before any plug-in list is loaded.
#include <span>
#include <string_view>

namespace app {

// Enters every GNSS type key with its creator; later calls do nothing. The package also does
// this from its own start-up initialiser, so programs and tests linking it find the keys
// before main; the program entry calls it again to say where it belongs.
void RegisterGnssPackage();

// The package's type keys in the order they are registered.
std::span<const std::string_view> GnssTypeKeys();

}  // namespace app
