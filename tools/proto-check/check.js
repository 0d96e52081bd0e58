// Loads the API schema with another gRPC implementation (grpc-js and
// proto-loader, as a JavaScript client would) and prints every call with its
// path and kind. Not part of the build: run `npm install` here, then
// `node check.js`. Exits non-zero if the schema does not load.
'use strict';

const path = require('path');
const protoLoader = require('@grpc/proto-loader');
const grpc = require('@grpc/grpc-js');

const protoRoot = path.resolve(__dirname, '../../proto');
const file = 'zelkorrobotics/thraxel/v1/thraxel_api_v1.proto';

// proto-loader brings the well-known types (Timestamp, Duration, FieldMask,
// Empty) itself; only the project's proto root is needed.
const definition = protoLoader.loadSync(file, {
  includeDirs: [protoRoot],
  keepCase: true,
  longs: String,
  enums: String,
  defaults: true,
  oneofs: true,
});
const api = grpc.loadPackageDefinition(definition).zelkorrobotics.thraxel.v1;
const service = api.Thraxel.service;

function kind(method) {
  if (method.requestStream && method.responseStream) return 'bidirectional';
  if (method.responseStream) return 'server stream';
  if (method.requestStream) return 'client stream';
  return 'unary';
}

const names = Object.keys(service);
for (const name of names) {
  console.log(`${service[name].path}  ${kind(service[name])}`);
}
console.log(`${names.length} calls`);

// Round trip through the client's serializers, well-known types included.
const update = service.UpdateCore;
const request = {
  core: {
    debug: true,
    low_pass_filter_cutoff_hz: 12.5,
    action_sequence_running_until: {seconds: '-62135596800', nanos: 0},
  },
  mask: {paths: ['debug']},
};
const decoded = update.requestDeserialize(update.requestSerialize(request));
console.log('UpdateCoreRequest round trip:', JSON.stringify({core: {
  debug: decoded.core.debug,
  low_pass_filter_cutoff_hz: decoded.core.low_pass_filter_cutoff_hz,
  action_sequence_running_until: decoded.core.action_sequence_running_until,
}, mask: decoded.mask}));
const types = Object.keys(definition).filter((name) => name.startsWith('zelkorrobotics.thraxel.v1.'));
const count = (format) => types.filter((name) => definition[name].format === format).length;
console.log(`${count('Protocol Buffer 3 DescriptorProto')} messages, ` +
            `${count('Protocol Buffer 3 EnumDescriptorProto')} enumerations`);
