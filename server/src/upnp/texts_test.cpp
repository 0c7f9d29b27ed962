#include "server/src/upnp/texts.h"

#include <gtest/gtest.h>

namespace vemor::upnp {
namespace {

TEST(UpnpTexts, UrlSplit) {
  struct Case {
    std::string_view text;
    std::optional<Url> url;
  } cases[] = {
      {"http://192.168.1.1/desc.xml", Url{"192.168.1.1", 80, "/desc.xml"}},
      {"http://10.0.0.1:5000", Url{"10.0.0.1", 5000, "/"}},
      {"http://10.0.0.1:+80/x", Url{"10.0.0.1", 80, "/x"}},
      {"http://:80/", Url{"", 80, "/"}},
      {"http://router.lan/a:b", Url{"router.lan", 80, "/a:b"}},
      {"http://10.0.0.1:/x", std::nullopt},
      {"http://10.0.0.1:65536/", std::nullopt},
      {"http://10.0.0.1:-1/", std::nullopt},
      {"http://10.0.0.1:++1/", std::nullopt},
      {"https://10.0.0.1/", std::nullopt},
      {"HTTP://10.0.0.1/", std::nullopt},
      {"http:/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_url(c.text), c.url) << c.text;
}

TEST(UpnpTexts, HeadersAndElements) {
  std::string_view answer =
      "HTTP/1.1 200 OK\r\nno colon here\r\n  location  :  http://1.2.3.4/d.xml \r\nLOCATION: second\r\nEmpty:\r\n";
  EXPECT_EQ(header_value(answer, "LOCATION"), "http://1.2.3.4/d.xml");
  EXPECT_EQ(header_value(answer, "empty"), "");
  EXPECT_EQ(header_value(answer, "missing"), std::nullopt);
  EXPECT_EQ(header_value("ST: a\nLocation: b\n", "location"), "b");

  EXPECT_EQ(xml_text("<a><controlURL>/ctl</controlURL></a>", "controlURL"), "/ctl");
  EXPECT_EQ(xml_text("<controlURL></controlURL>", "controlURL"), "");
  EXPECT_EQ(xml_text("<controlURL attr=\"1\">/x</controlURL>", "controlURL"), std::nullopt);
  EXPECT_EQ(xml_text("<controlURL>/x", "controlURL"), std::nullopt);
  EXPECT_EQ(xml_text("</controlURL><controlURL> a </controlURL>", "controlURL"), " a ");
}

TEST(UpnpTexts, PublicAddresses) {
  struct Case {
    const char* address;
    bool is_public;
  } cases[] = {
      {"0.0.0.0", false},        {"10.1.2.3", false},       {"127.0.0.1", false},     {"172.16.0.1", false},
      {"172.31.255.255", false}, {"192.168.0.1", false},    {"169.254.1.1", false},   {"100.64.0.1", false},
      {"100.127.255.255", false}, {"::", false},            {"::1", false},           {"172.32.0.1", true},
      {"100.128.0.1", true},     {"0.0.0.1", true},         {"8.8.8.8", true},        {"fe80::1", true},
      {"fd00::1", true},         {"100.128.0.7", true},
      // An IPv4 address written as IPv6 is that IPv4 address.
      {"::ffff:192.168.1.1", false}, {"::ffff:10.0.0.1", false}, {"::ffff:127.0.0.1", false},
      {"::ffff:0.0.0.0", false},     {"::ffff:100.64.0.1", false}, {"::ffff:100.128.0.7", true},
      {"::ffff:0.0.0.1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_public_address(asio::ip::make_address(c.address)), c.is_public) << c.address;
}

TEST(UpnpTexts, RequestBytes) {
  EXPECT_EQ(search_datagram(kWanIp),
            "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\n"
            "ST: urn:schemas-upnp-org:service:WANIPConnection:1\r\n\r\n");
  EXPECT_EQ(http_request("GET", "192.168.1.1", 80, "/desc.xml", "", ""),
            "GET /desc.xml HTTP/1.1\r\nHOST: 192.168.1.1:80\r\nCONNECTION: close\r\nCONTENT-LENGTH: 0\r\n\r\n");
  auto envelope = soap_envelope("GetExternalIPAddress", kWanPpp, "");
  EXPECT_EQ(envelope,
            "<?xml version=\"1.0\"?>\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\n<s:Body><u:GetExternalIPAddress "
            "xmlns:u=\"urn:schemas-upnp-org:service:WANPPPConnection:1\"></u:GetExternalIPAddress></s:Body>"
            "</s:Envelope>");
  EXPECT_EQ(soap_headers("GetExternalIPAddress", kWanPpp),
            "CONTENT-TYPE: text/xml; charset=\"utf-8\"\r\n"
            "SOAPACTION: \"urn:schemas-upnp-org:service:WANPPPConnection:1#GetExternalIPAddress\"\r\n");
  auto post = http_request("POST", "r", 5000, "/ctl", "X: y\r\n", "čau");
  EXPECT_EQ(post, "POST /ctl HTTP/1.1\r\nHOST: r:5000\r\nCONNECTION: close\r\nCONTENT-LENGTH: 4\r\nX: y\r\n\r\nčau");
  EXPECT_EQ(add_port_mapping_body(4433, "192.168.1.5", 3600),
            "<NewRemoteHost></NewRemoteHost><NewExternalPort>4433</NewExternalPort><NewProtocol>UDP</NewProtocol>"
            "<NewInternalPort>4433</NewInternalPort><NewInternalClient>192.168.1.5</NewInternalClient>"
            "<NewEnabled>1</NewEnabled><NewPortMappingDescription>vemor</NewPortMappingDescription>"
            "<NewLeaseDuration>3600</NewLeaseDuration>");
  EXPECT_EQ(delete_port_mapping_body(9),
            "<NewRemoteHost></NewRemoteHost><NewExternalPort>9</NewExternalPort><NewProtocol>UDP</NewProtocol>");
}

}  // namespace
}  // namespace vemor::upnp
