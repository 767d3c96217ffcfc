import { forwardRef } from "react";
import type { InputHTMLAttributes } from "react";
import { cn } from "../../lib/utils";

export const Input = forwardRef<HTMLInputElement, InputHTMLAttributes<HTMLInputElement>>(
  ({ className, ...props }, ref) => (
    <input
      ref={ref}
      className={cn(
        "titlebar-no-drag flex h-10 w-full rounded-sm px-4 text-sm text-text-primary bg-surface-sidebar select-text",
        "shadow-[inset_2px_2px_5px_var(--color-shadow-dark),inset_-2px_-2px_5px_var(--color-shadow-light)]",
        "dark:shadow-[inset_0_2px_5px_rgba(0,0,0,0.45)]",
        "placeholder:text-text-muted",
        "disabled:opacity-50 disabled:cursor-not-allowed",
        className,
      )}
      {...props}
    />
  ),
);
Input.displayName = "Input";
