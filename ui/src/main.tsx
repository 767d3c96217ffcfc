import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./index.css";
import { AppRoot } from "./AppRoot";
import { openExternalLinks } from "./lib/platform";
import { ThemeProvider } from "./theme/ThemeProvider";

openExternalLinks();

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
