// One thin wrapper per native command: exactly the listed camel-case argument keys, the
// answer or the rejection passed through unchanged.
import { invoke } from "./bridge";

export interface AuthResponse {
  email: string;
  user_id: string | null;
}

export interface SyncStatus {
  is_syncing: boolean;
  is_watching: boolean;
  pending_files: number;
  synced_files: number;
  // Not sent because the service refused them; sent again once they change, or by a manual sync.
  refused_files: number;
  last_sync: number | null;
  folder_path: string | null;
}

export interface FileInfo {
  path: string;
  size: number;
  hash: string | null;
  uploaded_at: number | null;
  status: string;
}

export interface SubdomainClaim {
  subdomain: string;
}

export interface CustomDomainInfo {
  domain?: string | null;
  url?: string | null;
  status?: string | null;
  cname_target?: string | null;
}

export interface PublishResponse {
  files_published: number;
  files_deleted: number;
}

export interface ProjectStructureInfo {
  version: number;
  globalInstructions: string | null;
  folders: Record<string, { instructions: string | null }>;
  files: Record<string, { instructions: string | null; ignore: boolean | null }>;
  ignorePatterns: string[];
}

export const login = (email: string, password: string) =>
  invoke<AuthResponse>("login", { email, password });
export const signup = (email: string, password: string) =>
  invoke<AuthResponse>("signup", { email, password });
export const logout = () => invoke<null>("logout");
export const checkAuth = () => invoke<AuthResponse | null>("check_auth");
export const getAccessToken = () => invoke<string | null>("get_access_token");

export const getSyncStatus = () => invoke<SyncStatus>("get_sync_status");
export const selectFolder = (path: string) => invoke<null>("select_folder", { path });
export const startWatch = () => invoke<null>("start_watch");
export const stopWatch = () => invoke<null>("stop_watch");
export const triggerSync = () => invoke<null>("trigger_sync");
export const getManifest = () => invoke<FileInfo[]>("get_manifest");

export const getSubdomain = () => invoke<string | null>("get_subdomain");
export const claimSubdomain = (subdomain: string) =>
  invoke<SubdomainClaim>("claim_subdomain", { subdomain });
export const getCustomDomain = () => invoke<CustomDomainInfo | null>("get_custom_domain");
export const claimCustomDomain = (domain: string) =>
  invoke<CustomDomainInfo>("claim_custom_domain", { domain });
export const publishSite = () => invoke<PublishResponse>("publish_site");

export const getSitePage = (path: string) => invoke<string>("get_site_page", { path });
export const cacheSitePage = (path: string, html: string) =>
  invoke<null>("cache_site_page", { path, html });

export const getShowDebugLogs = () => invoke<boolean>("get_show_debug_logs");
export const setShowDebugLogs = (show: boolean) => invoke<null>("set_show_debug_logs", { show });
export const revealFolder = (path: string) => invoke<null>("reveal_folder", { path });
export const readLocalSourceFile = (path: string) =>
  invoke<string>("read_local_source_file", { path });
export const writeLocalSourceFile = (path: string, content: string) =>
  invoke<null>("write_local_source_file", { path, content });

export const getProjectStructure = () => invoke<ProjectStructureInfo>("get_project_structure");
export const syncProjectStructure = () => invoke<ProjectStructureInfo>("sync_project_structure");
export const setGlobalInstructions = (instructions: string) =>
  invoke<null>("set_global_instructions", { instructions });
export const setFolderInstructions = (path: string, instructions: string) =>
  invoke<null>("set_folder_instructions", { path, instructions });
export const setFileInstructions = (path: string, instructions: string) =>
  invoke<null>("set_file_instructions", { path, instructions });
export const ignoreFile = (path: string) => invoke<null>("ignore_file", { path });
export const unignoreFile = (path: string) => invoke<null>("unignore_file", { path });
export const addIgnorePattern = (pattern: string) =>
  invoke<null>("add_ignore_pattern", { pattern });
export const removeIgnorePattern = (pattern: string) =>
  invoke<null>("remove_ignore_pattern", { pattern });
