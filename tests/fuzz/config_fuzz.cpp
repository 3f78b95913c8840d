// The tunnel configuration loader on arbitrary file contents.
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/json/serialize.hpp>

#include "config/config.h"
#include "fuzz_support.h"

using namespace orlenta;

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
  std::string shown = cfg.String();
  std::string json = boost::json::serialize(config::ToJson(cfg));
  std::string yaml = config::ToYaml(cfg);
  // The token may only show where another field holds the same text.
  bool elsewhere = cfg.TunnelID.find(cfg.Token) != std::string::npos ||
                   cfg.Hostname.find(cfg.Token) != std::string::npos ||
                   cfg.MapURL.find(cfg.Token) != std::string::npos;
  if (cfg.Token.size() > 12 && !elsewhere) {
    // Long enough that the masked form cannot hold it whole.
    fuzz::Check(shown.find(cfg.Token) == std::string::npos, "String shows the token");
    fuzz::Check(json.find(cfg.Token) == std::string::npos, "the JSON form holds the token");
    fuzz::Check(yaml.find(cfg.Token) == std::string::npos, "the YAML form holds the token");
  }
  (void)config::PublicURL(&cfg);
  (void)config::ViewerURL(&cfg, "https://viewer.invalid/");
  (void)config::ResolveToken(&cfg, "fallback");
  return 0;
}
