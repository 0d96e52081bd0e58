#pragma once

#include <memory>
#include <utility>

#include "resources/byte_stream.h"

namespace thraxel::serial {

// Two connected in-memory streams, like the two ends of a cable: bytes written
// to one end are read at the other. Closing an end wakes its own blocked Read
// ("port is closed"); the other end reads what is still buffered and then gets
// "port disconnected", and its writes fail. For tests and stand-in boards.
std::pair<std::unique_ptr<resources::ByteStream>, std::unique_ptr<resources::ByteStream>> NewMemoryPortPair();

}  // namespace thraxel::serial
