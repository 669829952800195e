#pragma once
// Errors of the LED serial link. Transport failures (SerialControllerError)
// and protocol failures (LEDSerialControllerError) are reported through one
// general error, ControllerError, whose display text is the variant's.
#include <string>
#include <system_error>
#include <utility>
#include <variant>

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

// A value or a ControllerError. Result<void> is success or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(ControllerError e) : v_(std::in_place_index<1>, std::move(e)) {}
  Result(SerialControllerError e) : v_(std::in_place_index<1>, ControllerError(std::move(e))) {}
  Result(LEDSerialControllerError e) : v_(std::in_place_index<1>, ControllerError(std::move(e))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  const ControllerError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, ControllerError> v_;
};

struct Ok {};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(ControllerError e) : e_(std::in_place_index<1>, std::move(e)) {}
  Result(SerialControllerError e) : e_(std::in_place_index<1>, ControllerError(std::move(e))) {}
  Result(LEDSerialControllerError e) : e_(std::in_place_index<1>, ControllerError(std::move(e))) {}

  bool ok() const { return e_.index() == 0; }
  explicit operator bool() const { return ok(); }
  const ControllerError& error() const { return std::get<1>(e_); }

 private:
  std::variant<Ok, ControllerError> e_;
};

using Status = Result<void>;

}  // namespace vantro::hardware
