/// <reference types="vite/client" />

interface ImportMetaEnv {
  readonly KELVO_UI_RELEASE?: string;
  readonly KELVO_UI_SERVICE_API?: string;
}

interface ImportMeta {
  readonly env: ImportMetaEnv;
}
