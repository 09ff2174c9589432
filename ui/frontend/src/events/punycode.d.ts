// The package's ES module, imported by its file so that no bundler or test runner takes Node's
// deprecated built-in module of the same name instead.
declare module "punycode/punycode.es6.js" {
  export function decode(input: string): string;
}
