#pragma once

struct pevent;
class communicationTunBase;

// The gateway tunnel. So far it carries what the start-up wiring needs: its
// tunnel device and the event its workers set when the tunnel breaks. The
// tunnel itself (handshake, workers, packet paths) is not built yet.
class gatewayInterface {
public:
    gatewayInterface() = default;
    ~gatewayInterface() = default;
    gatewayInterface(const gatewayInterface &) = delete;
    gatewayInterface &operator=(const gatewayInterface &) = delete;

    void set_tun(communicationTunBase *tun) { tun_ = tun; }
    communicationTunBase *get_tun() const { return tun_; }
    // The gateway-broken event, owned by the control center.
    void set_broken_event(pevent *event) { broken_event_ = event; }
    pevent *get_broken_event() const { return broken_event_; }

    // No gateway workers run yet: nothing to stop or join.
    void stop() {}
    void wait_stop() {}

private:
    communicationTunBase *tun_ = nullptr;
    pevent *broken_event_ = nullptr;
};
