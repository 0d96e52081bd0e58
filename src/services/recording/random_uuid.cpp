/*
 * Makes a random UUID with libuuid and returns its 36-character lowercase text.
 */
#include "services/recording/random_uuid.h"

#include <uuid/uuid.h>

namespace thraxel::recording {

std::string NewRandomUuid() {
  uuid_t raw;
  uuid_generate_random(raw);
  char text[37];
  uuid_unparse_lower(raw, text);
  return std::string(text, 36);
}

}  // namespace thraxel::recording
