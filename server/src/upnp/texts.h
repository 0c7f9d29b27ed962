// The small texts of talking UPnP IGD to a home router: the search datagram,
// the URL, header and element readers, the HTTP request and the SOAP
// envelope, and which outside addresses are worth mapping a port for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/ip/address.hpp>

namespace vemor::upnp {

inline constexpr std::string_view kWanIp = "urn:schemas-upnp-org:service:WANIPConnection:1";
inline constexpr std::string_view kWanPpp = "urn:schemas-upnp-org:service:WANPPPConnection:1";

std::string search_datagram(std::string_view target);

struct Url {
  std::string host;
  std::uint16_t port = 80;
  std::string path;
  bool operator==(const Url&) const = default;
};
// "http://" (lower case) host[:port][/path]; nothing otherwise.
std::optional<Url> parse_url(std::string_view text);

// The value of the first header line of that name (ASCII case ignored).
std::optional<std::string> header_value(std::string_view answer, std::string_view name);
// The text between the first <tag> and the next </tag>.
std::optional<std::string> xml_text(std::string_view text, std::string_view tag);

bool is_public_address(const asio::ip::address& address);

std::string http_request(std::string_view method, std::string_view host, std::uint16_t port, std::string_view path,
                         std::string_view extra_headers, std::string_view body);
std::string soap_envelope(std::string_view action, std::string_view service_type, std::string_view body);
std::string soap_headers(std::string_view action, std::string_view service_type);

std::string add_port_mapping_body(std::uint16_t port, std::string_view internal_client, std::uint32_t lease);
std::string delete_port_mapping_body(std::uint16_t port);

}  // namespace vemor::upnp
