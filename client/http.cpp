#include "http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace quorvel_client {
namespace {

bool same_text_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// What the callbacks of one request fill in.
struct Transfer {
  Http_reply reply;
  std::optional<std::size_t> body_limit;
  bool too_large = false;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::string_view line = trimmed({data, size * count});
  // Each response (one per redirection followed) starts with its status
  // line; only the last one's headers are kept.
  if (line.starts_with("HTTP/")) {
    transfer.reply.status_line = line;
    transfer.reply.headers.clear();
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    transfer.reply.headers.emplace_back(trimmed(line.substr(0, colon)), trimmed(line.substr(colon + 1)));
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  if (!transfer.body_limit) return bytes;
  if (bytes > *transfer.body_limit - transfer.reply.body.size()) {
    transfer.too_large = true;
    return 0;  // aborts the transfer
  }
  transfer.reply.body.append(data, bytes);
  return bytes;
}

}  // namespace

std::optional<std::string> Http_reply::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (same_text_ignoring_case(key, name)) return value;
  return std::nullopt;
}

std::string pp_http_reply(const Http_reply& reply) {
  std::string out = reply.status_line.empty() ? fmt::format("status {}", reply.status) : reply.status_line;
  for (const auto& [key, value] : reply.headers) out += fmt::format("; {}: {}", key, value);
  return out;
}

void Http_connector::Cleanup::operator()(void* handle) const { curl_easy_cleanup(handle); }

Result<Http_connector> Http_connector::create() {
  static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (initialised != CURLE_OK) return error(fmt::format("curl_global_init: {}", curl_easy_strerror(initialised)));
  CURL* const handle = curl_easy_init();
  if (handle == nullptr) return error("curl_easy_init failed");
  return Http_connector(handle);
}

Result<Http_reply> Http_connector::get(const std::string& url, long max_redirects,
                                       std::optional<std::size_t> body_limit) {
  CURL* const handle = handle_.get();
  Transfer transfer{{}, body_limit};
  char message[CURL_ERROR_SIZE] = "";
  // Options stay on the handle from one request to the next: each request
  // sets all of them.
  const CURLcode set[] = {
      curl_easy_setopt(handle, CURLOPT_URL, url.c_str()),
      curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L),
      curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L),
      curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https"),
      // What was asked for over HTTPS is not taken from plain HTTP.
      curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, url.starts_with("https:") ? "https" : "http,https"),
      curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, max_redirects > 0 ? 1L : 0L),
      curl_easy_setopt(handle, CURLOPT_MAXREDIRS, max_redirects),
      curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L),
      curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L),
      curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE,
                       static_cast<curl_off_t>(body_limit.value_or(0))),
      curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header),
      curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer),
      curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body),
      curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer),
  };
  for (const CURLcode code : set)
    if (code != CURLE_OK) return error(fmt::format("curl_easy_setopt: {}", curl_easy_strerror(code)));
  // The buffer is the handle's for this request only.
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, message);
  const CURLcode performed = curl_easy_perform(handle);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
  if (transfer.too_large || performed == CURLE_FILESIZE_EXCEEDED)
    return error(fmt::format("the body of {} exceeds {} bytes", url, body_limit.value_or(0)));
  // The URL asked for is HTTP(S), so only a redirection can lead elsewhere.
  if (performed == CURLE_UNSUPPORTED_PROTOCOL)
    return error(fmt::format("refused a redirection from {} to another protocol", url));
  if (performed != CURLE_OK) return error(message[0] != '\0' ? message : curl_easy_strerror(performed));
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &transfer.reply.status);
  return std::move(transfer.reply);
}

}  // namespace quorvel_client
