#pragma once

namespace kelpo::service {

// The test service.
class Service {
public:
    // Runs the service; returns only after serving has failed.
    void Start();
};

}  // namespace kelpo::service
