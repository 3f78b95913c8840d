// The tunnel configuration loader on arbitrary file contents.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <yaml-cpp/yaml.h>

#include "base/text.h"
#include "config/config.h"
#include "fuzz_support.h"

using namespace orlenta;

namespace {

// A serialised text value without the quotes a writer may put around it.
std::string_view unquoted(std::string_view text) {
  if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') &&
      text.back() == text.front()) {
    text = text.substr(1, text.size() - 2);
  }
  return text;
}

std::string jsonForm(const std::string& field) {
  return boost::json::serialize(boost::json::string(field));
}

std::string yamlForm(const std::string& field) {
  YAML::Emitter out;
  out << field;
  return out.c_str();
}

// The token must not come out of a field that does not hold it. Each field
// is checked alone and without its quotes: in the whole document a token
// that ends in a quote is found where a field ending in the token's other
// bytes meets its closing quote, which shows nothing.
void checkField(const config::Config& cfg, const std::string& field, std::string_view name) {
  if (field.find(cfg.Token) != std::string::npos) return;
  const std::string json = jsonForm(field);
  const std::string yaml = yamlForm(field);
  fuzz::Check(unquoted(json).find(cfg.Token) == std::string_view::npos,
              std::string("the JSON form of ") + std::string(name) + " holds the token");
  fuzz::Check(unquoted(yaml).find(cfg.Token) == std::string_view::npos,
              std::string("the YAML form of ") + std::string(name) + " holds the token");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto path = fuzz::ScratchDir() / "tunnel.yaml";
  fuzz::WriteBytes(path, data, size);
  auto loaded = config::Load(path);
  const auto& cfg = loaded.Cfg;
  if (loaded.Err) {
    fuzz::Check(
        cfg.Token.empty() && cfg.TunnelID.empty() && cfg.Hostname.empty() && cfg.MapURL.empty(),
        "a failed load returned a partial record");
    fuzz::Check(loaded.Err->text().find(path.string()) != std::string::npos,
                "the error does not name the file");
    return 0;
  }
  // The serialised forms are made of these three fields and nothing else.
  const auto json = config::ToJson(cfg).as_object();
  fuzz::Check(json.size() == 3 && json.contains("tunnelID") && json.contains("hostname") &&
                  json.contains("mapUrl"),
              "the JSON form has other members than tunnelID, hostname and mapUrl");
  (void)config::ToYaml(cfg);
  // String shows the token masked: a long token of its own put in its place
  // does not show, unless a field holds it. It has no space or brace, so it
  // cannot be found where two parts of the text meet.
  config::Config marked = cfg;
  marked.Token = "token-marker-0123456789";
  if (marked.String().find(marked.Token) != std::string::npos) {
    fuzz::Check(cfg.TunnelID.find(marked.Token) != std::string::npos ||
                    cfg.Hostname.find(marked.Token) != std::string::npos ||
                    cfg.MapURL.find(marked.Token) != std::string::npos,
                "String shows the token");
  }
  // Longer than the masked form (12 characters), so it cannot hold the token whole.
  if (base::SplitCodePoints(cfg.Token).size() > 12) {
    fuzz::Check(config::MaskToken(cfg.Token).find(cfg.Token) == std::string::npos,
                "the masked token is the token");
    checkField(cfg, cfg.TunnelID, "tunnel");
    checkField(cfg, cfg.Hostname, "hostname");
    checkField(cfg, cfg.MapURL, "mapUrl");
  }
  (void)config::PublicURL(&cfg);
  (void)config::ViewerURL(&cfg, "https://viewer.invalid/");
  (void)config::ResolveToken(&cfg, "fallback");
  return 0;
}
