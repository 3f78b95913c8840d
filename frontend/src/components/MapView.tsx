import L from "leaflet";
import "leaflet/dist/leaflet.css";
import { useEffect, useRef } from "react";
import { api } from "../api";
import { errorText } from "../format";
import { outlineSet, tileKey, tileLabel, tileUrlTemplate, viewOfSummary } from "../preview";
import type { PreviewMap } from "../types";

// A missing tile: a quiet square in the page's palette, not a broken image.
const missingTile =
  "data:image/svg+xml," +
  encodeURIComponent(
    '<svg xmlns="http://www.w3.org/2000/svg" width="256" height="256">' +
      '<rect width="256" height="256" fill="#171a21"/>' +
      '<path d="M0 .5H256M.5 0V256" stroke="#262b36"/></svg>',
  );

// One world of Web Mercator and no copies of it beside: a tile's coordinates
// are the ones its label shows.
const oneWorld: L.GridLayerOptions = {
  noWrap: true,
  bounds: L.latLngBounds([
    [-85.06, -180],
    [85.06, 180],
  ]),
};

/** Draws each tile's z/x/y. */
class LabelLayer extends L.GridLayer {
  protected override createTile(coords: L.Coords): HTMLElement {
    const tile = document.createElement("div");
    tile.className = "tile-label";
    tile.textContent = tileLabel(coords.z, coords.x, coords.y);
    return tile;
  }
}

/** Outlines the tiles `marked` names. */
class OutlineLayer extends L.GridLayer {
  constructor(private readonly marked: (coords: L.Coords) => boolean) {
    super({ className: "preview-outline", pane: "overlayPane", ...oneWorld });
  }

  protected override createTile(coords: L.Coords): HTMLElement {
    const tile = document.createElement("div");
    if (this.marked(coords)) {
      tile.className = "tile-overlay";
      tile.dataset.tile = tileLabel(coords.z, coords.x, coords.y);
    }
    return tile;
  }
}

interface Props {
  map: PreviewMap;
  /** Changes when the stores change: tiles are fetched anew. */
  revision: number;
  showOverlay: boolean;
  showLabels: boolean;
  onError: (text: string) => void;
}

/** A slippy map of one map's tiles through the shell's tile route. */
export function MapView({ map, revision, showOverlay, showLabels, onError }: Props) {
  const holder = useRef<HTMLDivElement>(null);
  const leaflet = useRef<L.Map | null>(null);

  // One Leaflet map per map shown and store generation: its view comes from the summary.
  useEffect(() => {
    const element = holder.current;
    if (!element) return;
    const view = viewOfSummary(map);
    const instance = L.map(element, {
      center: view.center,
      zoom: view.zoom,
      minZoom: view.minZoom,
      maxZoom: view.maxZoom,
      maxBounds: L.latLngBounds(view.bounds).pad(0.5),
      attributionControl: false,
      zoomControl: true,
    });
    L.control
      .attribution({ prefix: "Leaflet" })
      .addAttribution(`Orlenta · ${map.name}`)
      .addTo(instance);
    L.tileLayer(tileUrlTemplate(map.name, revision), {
      minZoom: view.minZoom,
      maxZoom: view.maxZoom,
      bounds: view.bounds,
      errorTileUrl: missingTile,
      noWrap: true,
      className: "preview-tiles",
    }).addTo(instance);
    leaflet.current = instance;
    return () => {
      leaflet.current = null;
      instance.remove();
    };
  }, [map, revision]);

  useEffect(() => {
    const instance = leaflet.current;
    if (!instance || !showLabels) return;
    const labels = new LabelLayer({
      className: "preview-labels",
      pane: "overlayPane",
      ...oneWorld,
    });
    labels.addTo(instance);
    return () => {
      labels.remove();
    };
  }, [map, revision, showLabels]);

  useEffect(() => {
    const instance = leaflet.current;
    if (!instance || !showOverlay) return;
    // The overlay's tiles of each zoom, asked for once per zoom shown.
    const byZoom = new Map<number, Set<string>>();
    const outline = new OutlineLayer(
      (coords) => byZoom.get(coords.z)?.has(tileKey(coords.x, coords.y)) ?? false,
    );
    let live = true;
    const load = () => {
      const zoom = instance.getZoom();
      if (byZoom.has(zoom)) return;
      byZoom.set(zoom, new Set());
      api.OverlayTiles(map.name, zoom).then(
        (answer) => {
          if (!live) return;
          byZoom.set(zoom, outlineSet(answer.tiles));
          if (instance.getZoom() === zoom) outline.redraw();
        },
        (error: unknown) => {
          byZoom.delete(zoom);
          if (live) onError(errorText(error));
        },
      );
    };
    outline.addTo(instance);
    load();
    instance.on("zoomend", load);
    return () => {
      live = false;
      instance.off("zoomend", load);
      outline.remove();
    };
  }, [map, revision, showOverlay, onError]);

  return <div className="preview-map" ref={holder} data-map={map.name} />;
}
