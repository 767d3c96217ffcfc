/// <reference types="vite/client" />

interface ImportMetaEnv {
  readonly KELVO_UI_RELEASE?: string;
}

interface ImportMeta {
  readonly env: ImportMetaEnv;
}
