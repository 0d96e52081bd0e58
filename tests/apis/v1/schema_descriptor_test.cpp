// Checks the generated descriptors of the API schema against the expected wire
// format, so that an edit of the schema cannot silently break the client.

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

#include "schema_expectations.h"
#include "zelkorrobotics/thraxel/v1/thraxel_api_v1.grpc.pb.h"
#include "zelkorrobotics/thraxel/v1/thraxel_api_v1.pb.h"

namespace thraxel::v1::testing {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::MethodDescriptor;
using google::protobuf::ServiceDescriptor;

// Reads the compiled descriptor of the API file, reached through the generated Core message, and
// compares it with the kCalls, kEnums and kMessages tables. The tables write type names briefly.
// FullName places a name without a dot in kPackage, and ExpectedType does the same for a field
// type unless it is a scalar. DescribeType renders each real field in that same form, so the two
// strings compare directly. Counts are checked alongside the lookups, so a call, enumeration,
// message or field added to the schema but left out of the tables fails just as a removed one
// does.
constexpr std::string_view kPackage = "zelkorrobotics.thraxel.v1";
constexpr std::string_view kRepeated = "repeated ";

// Names without a dot belong to the API package.
std::string FullName(std::string_view name) {
  // A dotted name is already full and is kept as written; a bare name such as Board becomes
  // kPackage + ".Board".
  if (name.find('.') != std::string_view::npos) {
    return std::string(name);
  }
  return std::string(kPackage) + "." + std::string(name);
}

const FileDescriptor* ApiFile() { return zelkorrobotics::thraxel::v1::Core::descriptor()->file(); }

// The type of a field as written in the expectations: a scalar type name, or
// the full name of its message or enumeration, prefixed by "repeated ".
std::string DescribeType(const FieldDescriptor& field) {
  // Repeated fields get the same prefix the tables use, so a field that became repeated, or
  // stopped being repeated, fails the comparison.
  std::string type = field.is_repeated() ? std::string(kRepeated) : std::string();
  switch (field.type()) {
    case FieldDescriptor::TYPE_MESSAGE:
      return type + field.message_type()->full_name();
    case FieldDescriptor::TYPE_ENUM:
      return type + field.enum_type()->full_name();
    // Scalars use protobuf's type name, e.g. "int32" or "string", which are the spellings listed
    // in kScalars.
    default:
      return type + field.type_name();
  }
}

std::string ExpectedType(std::string_view type) {
  std::string prefix;
  // Strips "repeated " so the scalar check sees the bare type, then puts it back in front.
  if (type.starts_with(kRepeated)) {
    prefix = kRepeated;
    type.remove_prefix(kRepeated.size());
  }
  // Any type outside this set is taken as a message or enumeration name, e.g. "repeated Board"
  // becomes "repeated " + FullName("Board").
  static const std::set<std::string_view> kScalars = {"double", "float",  "int32", "int64",  "uint32", "uint64",
                                                      "sint32", "sint64", "bool",  "string", "bytes"};
  return prefix + (kScalars.contains(type) ? std::string(type) : FullName(type));
}

TEST(ApiSchemaTest, FileIsProto3InTheApiPackageWithTheWellKnownTypes) {
  const FileDescriptor* file = ApiFile();
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->name(), "zelkorrobotics/thraxel/v1/thraxel_api_v1.proto");
  EXPECT_EQ(file->package(), kPackage);
  EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
  std::set<std::string> imports;
  for (int i = 0; i < file->dependency_count(); ++i) {
    imports.insert(file->dependency(i)->name());
  }
  // The exact import set: a dependency added or dropped fails.
  EXPECT_EQ(imports, (std::set<std::string>{"google/protobuf/duration.proto", "google/protobuf/empty.proto",
                                            "google/protobuf/field_mask.proto", "google/protobuf/timestamp.proto"}));
}

TEST(ApiSchemaTest, ServiceHasEveryCallWithItsPathTypesAndKind) {
  const FileDescriptor* file = ApiFile();
  // Exactly one service, so service(0) is the API service.
  ASSERT_EQ(file->service_count(), 1);
  const ServiceDescriptor* service = file->service(0);
  EXPECT_EQ(service->full_name(), "zelkorrobotics.thraxel.v1.Thraxel");
  // The generated service class must agree with the descriptor on the full name used in call
  // paths.
  EXPECT_EQ(zelkorrobotics::thraxel::v1::Thraxel::service_full_name(), service->full_name());
  ASSERT_EQ(service->method_count(), static_cast<int>(kCalls.size()));

  for (const CallExpectation& call : kCalls) {
    SCOPED_TRACE(std::string(call.name));
    const MethodDescriptor* method = service->FindMethodByName(std::string(call.name));
    ASSERT_NE(method, nullptr);
    // The HTTP/2 path is "/" + service full name + "/" + call name.
    EXPECT_EQ("/" + service->full_name() + "/" + method->name(),
              "/zelkorrobotics.thraxel.v1.Thraxel/" + std::string(call.name));
    EXPECT_EQ(method->input_type()->full_name(), FullName(call.request));
    EXPECT_EQ(method->output_type()->full_name(), FullName(call.response));
    // Client streaming only for bidirectional calls, and server streaming for every kind except
    // unary.
    EXPECT_EQ(method->client_streaming(), call.kind == CallKind::kBidirectional);
    EXPECT_EQ(method->server_streaming(), call.kind != CallKind::kUnary);
  }
}

TEST(ApiSchemaTest, EnumerationsHaveExactlyTheirValues) {
  const FileDescriptor* file = ApiFile();
  EXPECT_EQ(file->enum_type_count(), static_cast<int>(kEnums.size()));
  for (const EnumExpectation& expected : kEnums) {
    SCOPED_TRACE(std::string(expected.name));
    const EnumDescriptor* enumeration = file->FindEnumTypeByName(std::string(expected.name));
    ASSERT_NE(enumeration, nullptr);
    // The counts match, and each listed value is then looked up both by name and by number, so
    // each name and number must pair both ways.
    EXPECT_EQ(enumeration->value_count(), static_cast<int>(expected.values.size()));
    for (const EnumValueExpectation& value : expected.values) {
      SCOPED_TRACE(std::string(value.name));
      const auto* byName = enumeration->FindValueByName(std::string(value.name));
      ASSERT_NE(byName, nullptr);
      EXPECT_EQ(byName->number(), value.number);
      const auto* byNumber = enumeration->FindValueByNumber(value.number);
      ASSERT_NE(byNumber, nullptr);
      EXPECT_EQ(byNumber->name(), value.name);
    }
  }
}

TEST(ApiSchemaTest, MessagesHaveExactlyTheirFieldsWithNumbersAndTypes) {
  const FileDescriptor* file = ApiFile();
  EXPECT_EQ(file->message_type_count(), static_cast<int>(kMessages.size()));
  std::set<std::string_view> seen;
  for (const MessageExpectation& expected : kMessages) {
    SCOPED_TRACE(std::string(expected.name));
    // A duplicate entry would let the count match while a real message went unlisted.
    EXPECT_TRUE(seen.insert(expected.name).second) << "listed twice";
    const Descriptor* message = file->FindMessageTypeByName(std::string(expected.name));
    ASSERT_NE(message, nullptr);
    // Only flat messages are allowed: no nested types and no oneofs.
    EXPECT_EQ(message->nested_type_count(), 0);
    EXPECT_EQ(message->oneof_decl_count(), 0);
    EXPECT_EQ(message->field_count(), static_cast<int>(expected.fields.size()));
    for (const FieldExpectation& field : expected.fields) {
      SCOPED_TRACE(std::string(field.name));
      const FieldDescriptor* byName = message->FindFieldByName(std::string(field.name));
      ASSERT_NE(byName, nullptr);
      EXPECT_EQ(byName->number(), field.number);
      EXPECT_EQ(DescribeType(*byName), ExpectedType(field.type));
      // The field number must lead back to the same field, so no two fields share a listed number.
      EXPECT_EQ(message->FindFieldByNumber(field.number), byName);
    }
  }
}

// Repeated scalars and enumerations are packed in proto3; the client decodes
// them that way.
TEST(ApiSchemaTest, RepeatedScalarFieldsArePacked) {
  for (const MessageExpectation& expected : kMessages) {
    const Descriptor* message = ApiFile()->FindMessageTypeByName(std::string(expected.name));
    ASSERT_NE(message, nullptr);
    for (int i = 0; i < message->field_count(); ++i) {
      const FieldDescriptor* field = message->field(i);
      // is_packable holds for repeated numeric, bool and enum fields; repeated strings, bytes and
      // messages are skipped.
      if (field->is_repeated() && field->is_packable()) {
        EXPECT_TRUE(field->is_packed()) << field->full_name();
      }
    }
  }
}

}  // namespace
}  // namespace thraxel::v1::testing
