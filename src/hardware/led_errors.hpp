#pragma once
// Errors of the LED serial link. Transport failures (SerialControllerError)
// and protocol failures (LEDSerialControllerError) are reported through one
// general error, ControllerError, whose display text is the variant's.
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "core/result.hpp"

namespace vantro::hardware {

struct SerialControllerError {
  enum class Kind {
    InvalidInstruction,     // payload: text
    IOError,                // payload: the system I/O error
    SerialPortUnavailable,  // payload: the system error of opening the port
    SerialPortConfigError,  // payload: why the port could not be set up
    ConnectionTimeout,      // no payload
  };
  Kind kind;
  // The payload as text (empty for ConnectionTimeout).
  std::string detail = {};
  // The system error behind IOError and SerialPortUnavailable, if any.
  std::error_code code = {};
  // IOError only: the device went away (hang-up, EIO, ENODEV...) as opposed to
  // a time-out or another failure. The light thread reconnects on these.
  bool disconnected = false;

  std::string display() const;
  std::string debug() const;
};

struct LEDSerialControllerError {
  enum class Kind { InvalidParameter, MissingParameter, InvalidData, OutOfSync, NoAck, SetupFailed };
  Kind kind;
  std::string text = {};

  std::string display() const;
  std::string debug() const;
};

// The general error the controller operations return.
class ControllerError {
 public:
  ControllerError(SerialControllerError e) : v_(std::move(e)) {}
  ControllerError(LEDSerialControllerError e) : v_(std::move(e)) {}

  std::string display() const;
  std::string debug() const;

  const SerialControllerError* serial() const { return std::get_if<SerialControllerError>(&v_); }
  const LEDSerialControllerError* protocol() const { return std::get_if<LEDSerialControllerError>(&v_); }
  // The serial device went away: reopening the port may bring it back.
  bool device_gone() const;
  // The operation was abandoned because the owner asked the link to stop.
  bool cancelled() const;
  // A read or write did not complete in time.
  bool timed_out() const;

 private:
  std::variant<SerialControllerError, LEDSerialControllerError> v_;
};

SerialControllerError io_error(std::error_code code, bool disconnected);
SerialControllerError io_error_text(std::string text, std::error_code code, bool disconnected);

// A value or a ControllerError; Status: success or a ControllerError. Either
// variant of the error converts on return.
template <class T>
using Result = core::Result<T, ControllerError>;
using Status = core::Status<ControllerError>;

}  // namespace vantro::hardware
