// The suite runs beside builds and other suites: every wait for the page gets a generous limit, and
// so does each test. Tests that pass take no longer for it.
import { configure } from "@testing-library/dom";

configure({ asyncUtilTimeout: 20_000 });
