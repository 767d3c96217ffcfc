// Rendered pages, components and the plimb configuration: saves and reads.
#include "api/client.h"
#include "api/query.h"
#include "support/log.h"

namespace kelvo_client::api::client {

// The returned Status tells only success or failure: nothing of the reply reaches the caller, and
// "Saved" is logged only once the request has gone through.
support::Status ApiClient::save_html_page(const std::string& path, const std::string& html) const {
  std::string address = url("/api/sync/html-page");
  // The log line gets the path alone, not the HTML.
  support::log::debug(kLogTarget, "Saving HTML page: {}", path);
  // The reply is read (it must be well-formed) but not looked at: the envelope decides.
  KELVO_TRY(auth_request<SaveResponse>(Method::Post, address, SaveHtmlPageRequest{path, html}));
  support::log::info(kLogTarget, "Saved HTML page: {}", path);
  return {};
}

// Runs the same steps as save_html_page against the site-page address, with a request record of
// its own; the reply record is shared.
support::Status ApiClient::save_site_page(const std::string& path, const std::string& html) const {
  std::string address = url("/api/sync/site-page");
  support::log::debug(kLogTarget, "Saving site page: {}", path);
  KELVO_TRY(auth_request<SaveResponse>(Method::Post, address, SaveSitePageRequest{path, html}));
  support::log::info(kLogTarget, "Saved site page: {}", path);
  return {};
}

support::Result<std::string> ApiClient::get_html_page(const std::string& path) const {
  // The encoding keeps the path one query value: "a&b.html" goes out as "a%26b.html", where a bare
  // "&" would start a second parameter and a bare "#" would end the query.
  std::string address = url("/api/sync/html-page?path=") + encode_query_value(path);
  support::log::debug(kLogTarget, "Fetching HTML page: {}", path);
  KELVO_TRY_ASSIGN(HtmlPageContentResponse reply, auth_request<HtmlPageContentResponse>(Method::Get, address));
  support::log::info(kLogTarget, "Fetched HTML page: {}", path);
  // reply.html is a member, so a plain return would copy the page; the move hands its text over,
  // and reply is not used afterwards.
  return std::move(reply.html);
}

support::Result<std::string> ApiClient::get_site_page(const std::string& path) const {
  std::string address = url("/api/sync/site-page?path=") + encode_query_value(path);
  support::log::debug(kLogTarget, "Fetching site page: {}", path);
  KELVO_TRY_ASSIGN(SitePageContentResponse reply, auth_request<SitePageContentResponse>(Method::Get, address));
  support::log::info(kLogTarget, "Fetched site page: {}", path);
  return std::move(reply.html);
}

// A component's text arrives under "content", not under "html" as for the pages, hence the reply
// record of its own.
support::Result<std::string> ApiClient::get_component(const std::string& path) const {
  std::string address = url("/api/sync/component?path=") + encode_query_value(path);
  support::log::debug(kLogTarget, "Fetching component: {}", path);
  KELVO_TRY_ASSIGN(ComponentContentResponse reply, auth_request<ComponentContentResponse>(Method::Get, address));
  support::log::info(kLogTarget, "Fetched component: {}", path);
  return std::move(reply.content);
}

// Sends no query, and hands the configuration back as raw text without parsing it.
support::Result<std::string> ApiClient::get_plimb_config() const {
  std::string address = url("/api/sync/plimb-config");
  support::log::debug(kLogTarget, "Fetching component index");
  KELVO_TRY_ASSIGN(PlimbConfigResponse reply, auth_request<PlimbConfigResponse>(Method::Get, address));
  support::log::info(kLogTarget, "Fetched component index");
  return std::move(reply.content);
}

support::Result<std::vector<PlimbPageEntry>> ApiClient::get_html_pages() const {
  std::string address = url("/api/sync/html-pages");
  support::log::debug(kLogTarget, "Fetching HTML pages list");
  // PlimbPagesResponse takes up to 100000 files. With one more the whole call fails and the error
  // names the "HTML page list"; a shortened list is never returned.
  KELVO_TRY_ASSIGN(PlimbPagesResponse reply,
                   detail::name_list_limit(auth_request<PlimbPagesResponse>(Method::Get, address), "HTML page list"));
  // The count has to be read here, before the next line moves the vector out of reply.
  support::log::info(kLogTarget, "Fetched {} HTML page files", reply.files.size());
  return std::move(reply.files);
}

// Limited like get_html_pages; a list without entries is a success with an empty vector.
support::Result<std::vector<ComponentEntry>> ApiClient::get_components() const {
  std::string address = url("/api/sync/components");
  support::log::debug(kLogTarget, "Fetching components list");
  KELVO_TRY_ASSIGN(ComponentsResponse reply,
                   detail::name_list_limit(auth_request<ComponentsResponse>(Method::Get, address), "Component list"));
  support::log::info(kLogTarget, "Fetched {} components", reply.files.size());
  return std::move(reply.files);
}

}  // namespace kelvo_client::api::client
