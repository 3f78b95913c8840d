import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { PageRoot } from "./components/PageRoot";
import "./styles.css";

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <PageRoot />
  </StrictMode>,
);
