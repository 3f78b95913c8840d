import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./styles.css";

function PageRoot() {
  return <div className="app">Orlenta</div>;
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <PageRoot />
  </StrictMode>,
);
