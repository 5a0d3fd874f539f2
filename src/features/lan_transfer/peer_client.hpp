// This machine as a LocalSend client of its peers: the info probe, the registration answer
// to an announcement, the sender and its cancel.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "features/lan_transfer/records.hpp"

namespace halcyra::lan_transfer {

// Asks host:port for its info under "/api/localsend/v1", then "/api/localsend/v2" (800 ms
// each, no proxy, any certificate). None when nothing answers or the answer is ours.
std::optional<NearbyDevice> probe_peer_info(const std::string& host, std::uint16_t port,
                                            bool https, const LocalTransferSettings& settings);

NearbyDevice nearby_device_from_info(const InfoDto& info, const std::string& host,
                                     std::uint16_t port, bool https, const std::string& method);

// Posts this machine's registration to the peer (2 s); the outcome is dropped.
void register_with_peer(const std::string& host, std::uint16_t port, bool https,
                        const LocalTransferSettings& settings);

// The manual add: trims and parses the address, probes it and stores the device.
NearbyDevice add_manual_device(app::App& app, const std::string& address);

// Probes every host of this machine's /24 networks on the settings' port and 53317.
void scan_subnets(app::App& app, const LocalTransferSettings& settings,
                  const std::vector<std::string>& addresses,
                  const std::vector<std::uint16_t>& ports);

// Sends the items to the peer: prepare-upload, then one streamed upload per accepted item,
// with progress and history. Failures before the peer accepted throw util::Error; later
// ones end in the returned record with status "failed", and the peer is told with its
// "/cancel" that the session ends. The cancel command and `caller_gone` end the send at once
// ("已取消"): a transfer request still waiting for the peer's user is given up (its
// connection closed), an upload stops at its next chunk.
TransferRecord send_to_peer(app::App& app, const LocalTransferSettings& settings,
                            const SendTransferRequest& request, std::stop_token caller_gone = {});

// Ends the running send and tells its peer to cancel the session (when the peer opened one);
// throws "读取发送会话失败" when the slot is broken.
void cancel_active_send(app::App& app);

}  // namespace halcyra::lan_transfer
