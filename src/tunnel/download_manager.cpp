// The manager's own entry to acquisition, with the release places taken from
// the deployment settings.
#include "config/deploy_settings.h"
#include "tunnel/download.h"
#include "tunnel/manager.h"

namespace orlenta::tunnel {

ReleaseSources ReleaseSourcesFrom(const config::DeploySettings& settings) {
  return ReleaseSources{settings.ReleaseDownloadBase, settings.ReleaseAPIBase,
                        settings.DownloadMirrors};
}

base::Status Manager::EnsureBinary(const config::DeploySettings& settings,
                                   const std::function<void(const DownloadProgress&)>& progress) {
  AcquireOptions options;
  options.Sources = ReleaseSourcesFrom(settings);
  return tunnel::EnsureBinary(*this, options, progress);
}

}  // namespace orlenta::tunnel
