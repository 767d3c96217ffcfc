import { cn } from "../../lib/utils";

export interface SwitchProps {
  checked: boolean;
  onChange: (checked: boolean) => void;
  disabled?: boolean;
  className?: string;
  id?: string;
  "aria-label"?: string;
}

export function Switch({ checked, onChange, disabled, className, ...rest }: SwitchProps) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      disabled={disabled}
      onClick={() => onChange(!checked)}
      className={cn(
        "titlebar-no-drag relative inline-flex h-7 w-12 shrink-0 cursor-pointer items-center rounded-full transition-colors duration-200",
        "shadow-[inset_2px_2px_4px_var(--color-shadow-dark),inset_-2px_-2px_4px_var(--color-shadow-light)]",
        "disabled:cursor-not-allowed disabled:opacity-50",
        checked ? "bg-accent/20" : "bg-surface-sidebar",
        className,
      )}
      {...rest}
    >
      <span
        className={cn(
          "absolute top-1 h-5 w-5 rounded-full transition-[left,background-color] duration-200",
          checked
            ? "left-6 bg-accent shadow-[0_2px_6px_rgba(184,147,90,0.5)]"
            : "left-1 bg-surface-float shadow-[1px_1px_3px_var(--color-shadow-dark),-1px_-1px_3px_var(--color-shadow-light)]",
        )}
      />
    </button>
  );
}
