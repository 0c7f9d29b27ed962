#include "server/src/upnp/texts.h"

#include <charconv>

#include <fmt/format.h>

namespace vemor::upnp {

namespace {

std::string_view trim(std::string_view s) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool equal_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string search_datagram(std::string_view target) {
  return fmt::format(
      "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\nST: {}\r\n\r\n", target);
}

std::optional<Url> parse_url(std::string_view text) {
  constexpr std::string_view scheme = "http://";
  if (text.size() < scheme.size() || !text.starts_with(scheme)) return std::nullopt;
  auto rest = text.substr(scheme.size());
  auto slash = rest.find('/');
  auto authority = rest.substr(0, slash);
  Url url;
  url.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) {
    url.host = std::string(authority);
    return url;
  }
  auto port_text = authority.substr(colon + 1);
  if (!port_text.empty() && port_text.front() == '+') port_text.remove_prefix(1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
    return std::nullopt;
  }
  url.host = std::string(authority.substr(0, colon));
  url.port = static_cast<std::uint16_t>(port);
  return url;
}

std::optional<std::string> header_value(std::string_view answer, std::string_view name) {
  while (!answer.empty()) {
    auto end = answer.find('\n');
    auto line = answer.substr(0, end);
    answer = end == std::string_view::npos ? std::string_view() : answer.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (equal_ascii_case(trim(line.substr(0, colon)), name)) return std::string(trim(line.substr(colon + 1)));
  }
  return std::nullopt;
}

std::optional<std::string> xml_text(std::string_view text, std::string_view tag) {
  auto open = fmt::format("<{}>", tag);
  auto close = fmt::format("</{}>", tag);
  auto start = text.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  start += open.size();
  auto end = text.find(close, start);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(start, end - start));
}

bool is_public_address(const asio::ip::address& address) {
  if (address.is_v6()) {
    auto v6 = address.to_v6();
    // An IPv4 address written as IPv6 (::ffff:a.b.c.d) is that IPv4 address,
    // private ranges and all.
    if (v6.is_v4_mapped()) return is_public_address(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
    return !(v6.is_unspecified() || v6.is_loopback());
  }
  auto v = address.to_v4().to_uint();
  auto in = [v](std::uint32_t net, int bits) { return (v >> (32 - bits)) == (net >> (32 - bits)); };
  if (v == 0) return false;
  return !(in(0x0A000000, 8) || in(0x7F000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16) ||
           in(0xA9FE0000, 16) || in(0x64400000, 10));
}

std::string http_request(std::string_view method, std::string_view host, std::uint16_t port, std::string_view path,
                         std::string_view extra_headers, std::string_view body) {
  return fmt::format("{} {} HTTP/1.1\r\nHOST: {}:{}\r\nCONNECTION: close\r\nCONTENT-LENGTH: {}\r\n{}\r\n{}", method,
                     path, host, port, body.size(), extra_headers, body);
}

std::string soap_envelope(std::string_view action, std::string_view service_type, std::string_view body) {
  return fmt::format(
      "<?xml version=\"1.0\"?>\n"
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\n"
      "<s:Body><u:{0} xmlns:u=\"{1}\">{2}</u:{0}></s:Body></s:Envelope>",
      action, service_type, body);
}

std::string soap_headers(std::string_view action, std::string_view service_type) {
  return fmt::format("CONTENT-TYPE: text/xml; charset=\"utf-8\"\r\nSOAPACTION: \"{}#{}\"\r\n", service_type, action);
}

std::string add_port_mapping_body(std::uint16_t port, std::string_view internal_client, std::uint32_t lease) {
  return fmt::format(
      "<NewRemoteHost></NewRemoteHost><NewExternalPort>{0}</NewExternalPort><NewProtocol>UDP</NewProtocol>"
      "<NewInternalPort>{0}</NewInternalPort><NewInternalClient>{1}</NewInternalClient><NewEnabled>1</NewEnabled>"
      "<NewPortMappingDescription>vemor</NewPortMappingDescription><NewLeaseDuration>{2}</NewLeaseDuration>",
      port, internal_client, lease);
}

std::string delete_port_mapping_body(std::uint16_t port) {
  return fmt::format(
      "<NewRemoteHost></NewRemoteHost><NewExternalPort>{}</NewExternalPort><NewProtocol>UDP</NewProtocol>", port);
}

}  // namespace vemor::upnp
