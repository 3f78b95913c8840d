// The page's view of the application object: its 13 bound operations by
// name, with their JSON arguments and results.
#pragma once

#include "app/app.h"
#include "app/binding_table.h"

namespace orlenta::app {

// Start, Stop, Status, TileInfo, GetLogs, OpenExternal(address),
// OverlayInfo, ImportMapPackage, ClearOverlay, OpenDataDir, RemoteMaps,
// CheckRemote(baseURL, map), ApplyRemote(baseURL, map, force). `app` must
// outlive the table.
BindingTable NewBindingTable(App& app);

}  // namespace orlenta::app
