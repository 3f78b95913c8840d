/*
 * Builds the table through which the page's calls reach the application object. An entry pairs a
 * name with a lambda that holds `app` by reference and hands its arguments on unchanged, so the
 * table keeps no application state and all entries act on the same object. The template arguments
 * of Add give the argument types in the order the lambda takes them.
 */
#include "app/bindings.h"

#include <string>

namespace orlenta::app {

BindingTable NewBindingTable(App& app) {
  BindingTable table;
  table.Add<>("Start", [&app] { return app.Start(); });
  table.Add<>("Stop", [&app] { return app.Stop(); });
  table.Add<>("Status", [&app] { return app.Status(); });
  table.Add<>("TileInfo", [&app] { return app.TileInfo(); });
  table.Add<>("GetLogs", [&app] { return app.GetLogs(); });
  // This lambda and the one for OpenDataDir have no return statement, so these two calls give the
  // table no result.
  table.Add<std::string>("OpenExternal",
                         [&app](const std::string& address) { app.OpenExternal(address); });
  table.Add<>("OverlayInfo", [&app] { return app.OverlayInfo(); });
  table.Add<>("ImportMapPackage", [&app] { return app.ImportMapPackage(); });
  table.Add<>("ClearOverlay", [&app] { return app.ClearOverlay(); });
  table.Add<>("OpenDataDir", [&app] { app.OpenDataDir(); });
  table.Add<>("RemoteMaps", [&app] { return app.RemoteMaps(); });
  table.Add<std::string, std::string>("CheckRemote",
                                      [&app](const std::string& base, const std::string& map) {
                                        return app.CheckRemote(base, map);
                                      });
  // The type list and the lambda's parameters are matched by position and must change together.
  table.Add<std::string, std::string, bool>(
      "ApplyRemote", [&app](const std::string& base, const std::string& map, bool force) {
        return app.ApplyRemote(base, map, force);
      });
  table.Add<>("WatchTraffic", [&app] { return app.WatchTraffic(); });
  table.Add<>("PreviewMaps", [&app] { return app.PreviewMaps(); });
  table.Add<std::string, std::int64_t>(
      "OverlayTiles",
      [&app](const std::string& map, std::int64_t zoom) { return app.OverlayTiles(map, zoom); });
  return table;
}

}  // namespace orlenta::app
