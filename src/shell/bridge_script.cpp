#include "shell/bridge_script.h"

#include <string_view>

#include <boost/json/serialize.hpp>

#include "base/text.h"
#include "shell/embedded_texts.h"

namespace orlenta::shell {

std::string BridgeScript(const boost::json::object& settings) {
  // The file declares installBridge; its own function scope keeps that name
  // off the page's global object.
  std::string script = "(() => {\n";
  script += BridgeScriptSource();
  script += "\ninstallBridge(";
  script += boost::json::serialize(boost::json::value(kBridgeChannel));
  script += ", ";
  script += boost::json::serialize(settings);
  script += ");\n})();\n";
  return base::MakeValidUtf8(script);
}

}  // namespace orlenta::shell
