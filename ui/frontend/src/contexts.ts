import { createContext } from "react";

export type Platform = "windows";
export type Density = "comfortable";

export const PlatformContext = createContext<Platform>("windows");
export const DensityContext = createContext<Density>("comfortable");
