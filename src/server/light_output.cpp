/*
 * Starts one light output from either serial or network settings and routes each analysis result
 * down the path chosen at start, and names the output for console lines. When `light_` is set,
 * results go through the renderer, whose sink is the serial worker or the network sender.
 * Otherwise results go straight to the serial worker, and the output builds the observer's frame
 * itself from `leds_`. push() and stop() both branch on `light_`.
 */
#include "server/light_output.hpp"

#include "hardware/color_mapping.hpp"
#include "hardware/frame_sink.hpp"
#include "hardware/network_sender.hpp"
#include "server/messages.hpp"

namespace vantro {

namespace hw = vantro::hardware;

std::shared_ptr<LightOutput> LightOutput::start(const boost::asio::any_io_executor& executor, LightSettings settings,
                                                hw::NetworkLight::Observer observer) {
  auto out = std::make_shared<LightOutput>();
  if (auto* serial = std::get_if<SerialLightSettings>(&settings)) {
    // The worker starts first, and its state is the output's state even when a renderer is placed
    // in front of it.
    out->worker_ = hw::LightWorker::start(serial->lights);
    out->state_ = out->worker_->state();
    if (serial->shaped) {
      // The renderer takes an empty effect and hands its frames to the worker through a serial
      // sink.
      out->light_ = hw::NetworkLight::start(executor, std::make_shared<hw::SerialFrameSink>(out->worker_),
                                            hw::LightPipeline({}, serial->leds, serial->shaping),
                                            std::move(observer));
    } else {
      // Unshaped: the observer and the LED count are kept so push() can build the preview frame
      // itself.
      out->observer_ = std::move(observer);
      out->leds_ = serial->leds;
    }
    return out;
  }
  // The settings are the network ones from here on.
  auto& net = std::get<hw::NetworkLightConfig>(settings);
  auto sender = hw::NetworkSender::start(executor, net.output);
  // The state is taken before the sender is moved into the renderer.
  out->state_ = sender->state();
  out->light_ = hw::NetworkLight::start(executor, std::move(sender),
                                        hw::LightPipeline(std::move(net.effect), net.leds, net.shaping),
                                        std::move(observer));
  return out;
}

void LightOutput::push(const proto::audio::analysis::AudioAnalysisResult& result) {
  if (light_) {
    light_->push(result);
    return;
  }
  // Straight to the worker; the observer gets a frame only when the result yields a colour, that
  // colour on all `leds_` LEDs.
  worker_->push_result(result);
  if (observer_) {
    if (auto c = hw::color_for_result(result)) observer_(hw::Frame(leds_, hw::Rgb{c->c0, c->c1, c->c2}));
  }
}

void LightOutput::stop() {
  // The renderer stops before the worker its serial sink writes to.
  if (light_) light_->stop();
  // The light thread is joined here, on the caller's thread (the device
  // pool), never on the io thread that drives the network light.
  if (worker_) worker_->stop();
}

std::string light_output_name(const LightSettings& settings) {
  // A serial output is named by its port path.
  if (auto* serial = std::get_if<SerialLightSettings>(&settings)) return serial->lights.serial_port;
  const auto& net = std::get<hw::NetworkLightConfig>(settings);
  std::string dest = std::string(hw::network_protocol_name(net.output.protocol)) + "://";
  dest += net.output.multicast ? "multicast" : net.output.host;
  // Port 0 stands for the protocol's default port, and a multicast output shows the word
  // "multicast" in place of a host.
  return dest + ":" + std::to_string(net.output.port != 0 ? net.output.port : hw::default_port(net.output.protocol));
}

std::vector<std::string> light_output_lines(const LightSettings& settings) {
  if (auto* serial = std::get_if<SerialLightSettings>(&settings)) {
    return {messages::serial_port_line(serial->lights.serial_port),
            messages::strip_count_line(serial->lights.strips.size())};
  }
  const auto& net = std::get<hw::NetworkLightConfig>(settings);
  // The effect is built only to read its name.
  const hw::effects::Effect effect(net.effect, 0);
  return {messages::network_output_line(light_output_name(settings), net.leds, effect.name())};
}

}  // namespace vantro
