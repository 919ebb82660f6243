/*
 * Checks the text and code of a component error, both constructed directly and raised by
 * RaiseComponentStateError, and its place among the exception classes.
 */
#include "engine/jzllcomp.h"

#include <gtest/gtest.h>

#include "engine/jzllexcp.h"
#include "engine/jzsrmgr.h"
#include "tests/support/raise.h"

namespace {

using jztest::ExpectError;

TEST(EjzServerComponentErrorTest, LaysOutTheCodesText) {
  const EjzServerComponentError inactive(1285);
  // The suffix gives the code in hexadecimal and in decimal: 1285 is $505.
  EXPECT_EQ(inactive.Message(),
            "Jazmer: This object must be inactive before performing this operation. [$505/1285]");
  EXPECT_EQ(inactive.ErrorCode(), 1285);

  const struct {
    std::int32_t code;
    const char* message;
  } raised[] = {
      {1286, "Jazmer: This object must be started before performing this operation. [$506/1286]"},
      {1288, "Jazmer: The transport must be in sending mode before performing this operation. [$508/1288]"},
      {1289, "Jazmer: A server name must be specified for the transport. [$509/1289]"},
  };
  for (const auto& c : raised) {
    SCOPED_TRACE(c.code);
    ExpectError<EjzServerComponentError>([&] { RaiseComponentStateError(c.code); }, c.code, c.message);
  }
}

TEST(EjzServerComponentErrorTest, IsNotAnEngineTableException) {
  // It stands beside the EjzException family, under the class library's root.
  try {
    RaiseComponentStateError(1285);
    ADD_FAILURE() << "no error raised";
  } catch (const EjzException&) {
    ADD_FAILURE() << "caught as EjzException";
  } catch (const Exception& e) {
    EXPECT_NE(dynamic_cast<const EjzServerComponentError*>(&e), nullptr);
  }
}

TEST(EjzServerComponentErrorTest, UnknownCodeGivesAnEmptyText) {
  // With no text for the code the layout stays as it is, which leaves two spaces: 1291 is $50B.
  EXPECT_EQ(EjzServerComponentError(1291).Message(), "Jazmer:  [$50B/1291]");
}

}  // namespace
