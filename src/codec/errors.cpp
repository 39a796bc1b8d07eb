/*
 * Gives the socks5 error codes their texts and builds Error values that carry a text, with or
 * without a code. An errc becomes a std::error_code through make_error_code, which ties it to the
 * one Category object. Error::message then picks what to show: its own text first, otherwise the
 * text of the code.
 */
#include "socks5/errors.hpp"

namespace socks5 {
namespace {

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "socks5"; }
  std::string message(int ev) const override {
    // With no default label a compiler can warn of an errc that lacks a text; a number matching no
    // case gets the text after the switch.
    switch (static_cast<errc>(ev)) {
      case errc::version: return "Invalid Version";
      case errc::bad_request: return "Bad Request";
      case errc::unsupport_cmd: return "Unsupport Command";
      case errc::user_pass_version: return "Invalid Version of Username Password Auth";
      case errc::user_pass_auth: return "Invalid Username or Password for Auth";
      case errc::no_acceptable_method: return "No Acceptable Authentication Method";
      case errc::not_allowed: return "Not Allowed by the Access Policy";
      case errc::over_user_limit: return "Over the User's Session Limit";
      case errc::login_blocked: return "Login Blocked After Failed Logins";
      case errc::login_busy: return "Login Not Checked: Too Many Checks Waiting";
      case errc::over_rate: return "Over the User's Rate";
      case errc::name_refused: return "Destination Name Refused";
      case errc::lookup_failed: return "Destination Lookup Failed";
      case errc::dial_timed_out: return "Dial Timed Out";
      case errc::udp_queue_full: return "UDP Queue Full";
      case errc::udp_no_socket: return "No UDP Socket Left in the Budget";
      case errc::udp_no_port: return "No Free Port in the Outbound UDP Port Range";
      case errc::udp_not_associated: return "UDP Sender Not Associated";
      case errc::udp_loop: return "UDP Destination Is the Relay Itself";
      case errc::handshake_timeout: return "Handshake Not Completed in Time";
      case errc::health_check_ended: return "Health Check Ended";
    }
    return "Unknown socks5 error";
  }
};

}  // namespace

const std::error_category& socks5_category() noexcept {
  // Error categories compare by address, so each code must refer to this one object.
  static const Category category;
  return category;
}

std::error_code make_error_code(errc e) noexcept {
  return {static_cast<int>(e), socks5_category()};
}

Error Error::Text(std::string text) {
  Error e;
  // message() takes an empty text_ to mean that there is none, so an empty argument is replaced to
  // keep the failure from reading as nothing.
  e.text_ = text.empty() ? std::string("unknown failure") : std::move(text);
  return e;
}

Error Error::Text(std::error_code kind, std::string text) {
  Error e = Text(std::move(text));
  e.code_ = kind;
  return e;
}

std::string Error::message() const {
  if (!text_.empty()) return text_;
  if (!code_) return {};
  // A code of value 5 whose category has no text for it comes out as "system error 5".
  std::string text = code_.message();
  // Where the system has no text for a code (Wine), say which code it was.
  if (text.empty() || text.find("system error") != std::string::npos) text = "system error " + std::to_string(code_.value());
  return text;
}

}  // namespace socks5
