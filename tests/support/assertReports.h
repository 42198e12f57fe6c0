// Engine assertion reports in tests.  The test program's main installs a
// hook that makes every report a failure of the running test; a test that
// exercises a report on purpose keeps an ExpectAssertReports alive around
// the code that makes it, and can ask how many came.  Meanwhile standard
// error goes to a scratch file, shown only when the test fails: a passing
// test prints no report.
#pragma once

class ExpectAssertReports {
public:
  ExpectAssertReports();
  ~ExpectAssertReports();
  ExpectAssertReports(const ExpectAssertReports &) = delete;
  ExpectAssertReports &operator=(const ExpectAssertReports &) = delete;
  // Reports made since this object was made.
  int count() const;

private:
  int before;
};
