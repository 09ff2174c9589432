import { isValidCidr, isValidIpv4, parsePortsText } from "./destinations";
import { checkWindowsPattern, isUncForm, LINUX_PATTERN_HINT } from "./patterns";
import type { Flavor, RuleForm } from "./ruleForm";

export interface FieldError {
  field: string;
  message: string;
}

const WINDOWS_PATH_ON_LINUX = `This looks like a Windows path. ${LINUX_PATTERN_HINT}`;

function patternProblem(text: string, flavor: Flavor): string | null {
  if (flavor === "linux") return text.includes("\\") ? WINDOWS_PATH_ON_LINUX : null;
  return checkWindowsPattern(text);
}

/** Every problem of the form, one entry per failed check; empty means the rule can be saved. */
export function validateRuleForm(form: RuleForm, flavor: Flavor): FieldError[] {
  const errors: FieldError[] = [];
  const add = (field: string, message: string | null) => {
    if (message !== null) errors.push({ field, message });
  };

  if (flavor === "linux") {
    if (form.action !== "allow" && form.action !== "deny") add("action", "Action must be allow or deny.");
  } else if (form.action !== "allow" && form.action !== "log" && form.action !== "deny") {
    add("action", "Action must be allow, log, or deny.");
  }

  if (form.kind === "file") {
    const path = (form.path ?? "").trim();
    if (path === "") add("path", "Enter a file path.");
    else if (flavor === "windows" && isUncForm(path)) {
      add("path", "Network paths aren't protected on Windows — the file driver only covers local NTFS drives.");
    } else add("path", patternProblem(path, flavor));
    if (!["read", "modify", "any"].includes(form.operation ?? "")) add("operation", "Operation must be read, modify, or any.");
  } else if (form.kind === "process") {
    const app = (form.app ?? "").trim();
    if (app === "") add("app", "Enter a process path or name.");
    else add("app", patternProblem(app, flavor));
  } else {
    const destinations = form.destinations ?? [];
    if (destinations.length === 0) add("destinations", "Add at least one destination.");
    destinations.forEach((d, i) => {
      const value = d.value.trim();
      const field = `destinations.${i}.value`;
      if (value === "") add(field, "Enter a destination.");
      else if (d.kind === "hostname" && value.startsWith("*")) add(field, "Wildcard hostnames are not supported in v1.");
      else if (d.kind === "cidr" && !isValidCidr(value)) add(field, "Enter a valid IPv4 CIDR, e.g. 10.0.0.0/8.");
      else if (d.kind === "ip" && !isValidIpv4(value)) add(field, "Enter a valid IPv4 address.");
      if (parsePortsText(d.ports) === null) {
        add(`destinations.${i}.ports`, "Enter a port 1-65535, a lo-hi range, or leave blank for any.");
      }
      if (!["tcp", "udp", "any"].includes(d.protocol)) add(`destinations.${i}.protocol`, "Protocol must be tcp, udp, or any.");
    });
  }
  return errors;
}
