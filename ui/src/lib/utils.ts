import { clsx, type ClassValue } from "clsx";
import { twMerge } from "tailwind-merge";

// Joins class lists; a later conflicting utility class wins.
export function cn(...inputs: ClassValue[]): string {
  return twMerge(clsx(inputs));
}
