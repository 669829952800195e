/*
 * Turns the link's two error families into text and sorts the general error into the cases its
 * owner acts on. display() gives the user-facing message, built from a fixed text in messages plus
 * the payload, and debug() gives the kind name with the payload quoted. ControllerError forwards
 * both to whichever variant it holds. device_gone, cancelled and timed_out look only at transport
 * errors, so a protocol error is never any of them.
 */
#include "hardware/led_errors.hpp"

#include <cerrno>

#include "core/descriptors.hpp"
#include "hardware/messages.hpp"

namespace vantro::hardware {
namespace {

// Kind names for debug(); the "?" after each switch covers a value outside the enumerators, which
// a cast can produce.
const char* serial_kind_name(SerialControllerError::Kind k) {
  switch (k) {
    case SerialControllerError::Kind::InvalidInstruction: return "InvalidInstruction";
    case SerialControllerError::Kind::IOError: return "IOError";
    case SerialControllerError::Kind::SerialPortUnavailable: return "SerialPortUnavailable";
    case SerialControllerError::Kind::SerialPortConfigError: return "SerialPortConfigError";
    case SerialControllerError::Kind::ConnectionTimeout: return "ConnectionTimeout";
  }
  return "?";
}

const char* protocol_kind_name(LEDSerialControllerError::Kind k) {
  switch (k) {
    case LEDSerialControllerError::Kind::InvalidParameter: return "InvalidParameter";
    case LEDSerialControllerError::Kind::MissingParameter: return "MissingParameter";
    case LEDSerialControllerError::Kind::InvalidData: return "InvalidData";
    case LEDSerialControllerError::Kind::OutOfSync: return "OutOfSync";
    case LEDSerialControllerError::Kind::NoAck: return "NoAck";
    case LEDSerialControllerError::Kind::SetupFailed: return "SetupFailed";
  }
  return "?";
}

}  // namespace

// ConnectionTimeout has no payload, so its message ignores detail; every other kind appends detail
// to its fixed prefix.
std::string SerialControllerError::display() const {
  switch (kind) {
    case Kind::InvalidInstruction: return std::string(messages::invalid_instruction) + detail;
    case Kind::IOError: return std::string(messages::io_error) + detail;
    case Kind::SerialPortUnavailable: return std::string(messages::serial_port_unavailable) + detail;
    case Kind::SerialPortConfigError: return std::string(messages::serial_port_config_failed) + detail;
    case Kind::ConnectionTimeout: return std::string(messages::connection_timeout);
  }
  return detail;
}

std::string SerialControllerError::debug() const {
  if (kind == Kind::ConnectionTimeout) return serial_kind_name(kind);
  return std::string(serial_kind_name(kind)) + "(" + escape_quoted(detail) + ")";
}

// InvalidParameter, MissingParameter and InvalidData carry a complete sentence in text and show it
// as it is; NoAck and SetupFailed show only their fixed message, whatever text holds.
std::string LEDSerialControllerError::display() const {
  switch (kind) {
    case Kind::InvalidParameter:
    case Kind::MissingParameter:
    case Kind::InvalidData: return text;
    case Kind::OutOfSync: return std::string(messages::out_of_sync) + text;
    case Kind::NoAck: return std::string(messages::no_ack);
    case Kind::SetupFailed: return std::string(messages::setup_failed);
  }
  return text;
}

// The two fixed-message kinds print as a bare name, as ConnectionTimeout does; the rest show their
// text quoted.
std::string LEDSerialControllerError::debug() const {
  if (kind == Kind::NoAck || kind == Kind::SetupFailed) return protocol_kind_name(kind);
  return std::string(protocol_kind_name(kind)) + "(" + escape_quoted(text) + ")";
}

std::string ControllerError::display() const {
  return std::visit([](const auto& e) { return e.display(); }, v_);
}

std::string ControllerError::debug() const {
  return std::visit([](const auto& e) { return e.debug(); }, v_);
}

// IOError decides by the flag set when the error was made. An unavailable port counts as gone only
// for these errno values in the generic category, so a permission error or a code of another
// category gives false.
bool ControllerError::device_gone() const {
  const auto* s = serial();
  if (s == nullptr) return false;
  if (s->kind == SerialControllerError::Kind::IOError) return s->disconnected;
  if (s->kind == SerialControllerError::Kind::SerialPortUnavailable) {
    // A missing or half-removed device node: the cable is out.
    const int e = s->code.value();
    return s->code.category() == std::generic_category() &&
           (e == ENOENT || e == ENODEV || e == ENXIO || e == EIO);
  }
  return false;
}

// Comparing an error_code with an errc value goes through error conditions, so any category that
// maps to operation_canceled matches.
bool ControllerError::cancelled() const {
  const auto* s = serial();
  return s != nullptr && s->kind == SerialControllerError::Kind::IOError &&
         s->code == std::errc::operation_canceled;
}

bool ControllerError::timed_out() const {
  const auto* s = serial();
  return s != nullptr && s->kind == SerialControllerError::Kind::IOError && s->code == std::errc::timed_out;
}

// The detail text is the system's message for the code.
SerialControllerError io_error(std::error_code code, bool disconnected) {
  return io_error_text(code.message(), code, disconnected);
}

SerialControllerError io_error_text(std::string text, std::error_code code, bool disconnected) {
  return SerialControllerError{SerialControllerError::Kind::IOError, std::move(text), code, disconnected};
}

}  // namespace vantro::hardware
