#pragma once

namespace thraxel::apis::v1 {

// Told once a second whether the desktop client is present (it called
// GetServerStatus within the last second). The core manager implements it and
// cuts the outputs off when the client goes away.
//
// Called from a scheduler job: it must return promptly and must not wait for a
// board or do file I/O.
class ClientsListener {
 public:
  virtual ~ClientsListener() = default;
  virtual void Clients(bool present) = 0;
};

}  // namespace thraxel::apis::v1
