// The rule form of the edit dialogs: the working copy of one rule.

export type PlaneKind = "file" | "process" | "network";
export type FormAction = "allow" | "log" | "deny";
export type Flavor = "windows" | "linux";
export type DestinationKind = "hostname" | "cidr" | "ip";

export interface FormDestination {
  kind: DestinationKind;
  value: string;
  ports: string;
  protocol: string;
}

export interface RuleForm {
  kind: PlaneKind;
  id: string;
  action: FormAction | string;
  enabled: boolean;
  path?: string;
  operation?: string;
  app?: string;
  destinations?: FormDestination[];
}
