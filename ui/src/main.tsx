import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./index.css";
import { AppRoot } from "./AppRoot";
import { ThemeProvider } from "./theme/ThemeProvider";

const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <StrictMode>
      <ThemeProvider>
        <AppRoot />
      </ThemeProvider>
    </StrictMode>,
  );
}
