// The script injected into the page before any of the page's own scripts:
// it defines window.orlentaBridge with call/on/off and the settings object.
#pragma once

#include <string>

#include <boost/json/object.hpp>

namespace orlenta::shell {

// The name of the script message channel the bridge posts calls to.
inline constexpr const char* kBridgeChannel = "orlenta";

// `settings` becomes window.orlentaBridge.settings (frozen).
std::string BridgeScript(const boost::json::object& settings);

}  // namespace orlenta::shell
