// The death test of the list's contract checks, written once: a program
// includes this and instantiates ContractTest with its own table of ways to
// break a contract, each with the function that must report it and the exact
// condition text.
#ifndef TESTS_LIST_CONTRACTS_H
#define TESTS_LIST_CONTRACTS_H

#include "list_records.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

// One way to break a contract, for a table of death tests.
struct contract_case
{
  const char *name;
  const char *function;
  const char *condition;
  void (*provoke) ();
};

inline void
PrintTo (const contract_case &c, std::ostream *os)
{
  *os << c.name;
}

class ContractTest : public testing::TestWithParam<contract_case>
{
};

inline std::string
contract_case_name (const testing::TestParamInfo<contract_case> &info)
{
  return info.param.name;
}

TEST_P (ContractTest, AbortsWithTheExactReport)
{
  const contract_case &c = GetParam ();
  EXPECT_DEATH (c.provoke (), assertion_regex (c.function, c.condition));
}

#endif
