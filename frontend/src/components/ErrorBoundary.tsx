import { Component, type ReactNode } from "react";
import { errorText } from "../format";

interface Props {
  /** What stands in the failed part's place, from the error's text. */
  fallback: (text: string) => ReactNode;
  children: ReactNode;
}

/**
 * Keeps an error thrown while a part of the page renders (inside Leaflet or
 * uPlot, say) to that part: without it React unmounts the whole page. Give
 * it a `key` that changes when the part should try again. React still
 * reports the error on the console.
 */
export class ErrorBoundary extends Component<Props, { failed: string | null }> {
  override state = { failed: null as string | null };

  static getDerivedStateFromError(error: unknown) {
    return { failed: errorText(error) };
  }

  override render() {
    return this.state.failed === null
      ? this.props.children
      : this.props.fallback(this.state.failed);
  }
}
