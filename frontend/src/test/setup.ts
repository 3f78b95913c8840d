import { cleanup, configure } from "@testing-library/react";
import { afterEach, vi } from "vitest";

// jsdom has no matchMedia; the chart library asks it for the pixel ratio as it loads.
if (!window.matchMedia) {
  window.matchMedia = (query: string) =>
    ({
      matches: false,
      media: query,
      onchange: null,
      addEventListener: () => {},
      removeEventListener: () => {},
      addListener: () => {},
      removeListener: () => {},
      dispatchEvent: () => false,
    }) as MediaQueryList;
}

// findBy/waitFor end as soon as what they wait for appears; the limit only
// bounds a failure, so a busy machine does not turn a slow render into one.
configure({ asyncUtilTimeout: 5000 });

afterEach(() => {
  cleanup();
  delete window.orlentaBridge;
  vi.restoreAllMocks();
});
