import { forwardRef } from "react";
import type { ButtonHTMLAttributes } from "react";
import { Slot } from "@radix-ui/react-slot";
import { cva, type VariantProps } from "class-variance-authority";
import { cn } from "../../lib/utils";

const buttonVariants = cva(
  "titlebar-no-drag inline-flex items-center justify-center gap-2 font-medium whitespace-nowrap " +
    "transition-[transform,box-shadow] duration-150 cursor-pointer " +
    "disabled:opacity-50 disabled:pointer-events-none [&_svg]:shrink-0",
  {
    variants: {
      variant: {
        default:
          "bg-[#2F2B28] text-white/95 shadow-[0_4px_14px_rgba(28,25,23,0.35),0_1px_2px_rgba(28,25,23,0.3)] hover:-translate-y-0.5 " +
          "dark:bg-[#3A3836] dark:shadow-[0_4px_14px_rgba(0,0,0,0.45),inset_0_1px_0_rgba(201,163,102,0.18)]",
        raised:
          "bg-surface-panel text-text-primary shadow-[4px_4px_10px_var(--color-shadow-dark),-4px_-4px_10px_var(--color-shadow-light)] hover:-translate-y-0.5 " +
          "dark:shadow-[0_4px_12px_rgba(0,0,0,0.4),inset_0_1px_0_rgba(201,163,102,0.15)]",
        destructive:
          "bg-destructive text-white shadow-[0_4px_12px_rgba(161,92,92,0.35)] hover:-translate-y-0.5 " +
          "dark:text-[#1C1B1A] dark:shadow-[0_4px_12px_rgba(0,0,0,0.45)]",
        ghost: "bg-transparent text-text-secondary hover:bg-surface-warm dark:hover:bg-accent/10",
        outline:
          "bg-transparent border border-border text-text-secondary hover:bg-surface-warm " +
          "dark:border-accent/20 dark:hover:bg-accent/10",
        secondary:
          "bg-surface-panel text-text-secondary shadow-[2px_2px_6px_var(--color-shadow-dark),-2px_-2px_6px_var(--color-shadow-light)] " +
          "dark:shadow-[0_2px_8px_rgba(0,0,0,0.4)]",
        gold:
          "bg-accent text-[#3A3020] shadow-[0_0_0_3px_var(--color-accent-glow)] hover:-translate-y-0.5 dark:text-[#1C1B1A]",
        link: "bg-transparent text-accent-text hover:underline dark:hover:text-accent-light dark:hover:no-underline",
      },
      size: {
        default: "h-10 px-5 rounded-full text-sm",
        sm: "h-8 px-4 rounded-full text-xs",
        lg: "h-12 px-8 rounded-full text-base font-medium",
        icon: "h-10 w-10 rounded-[12px]",
        "icon-sm": "h-8 w-8 rounded-[10px]",
      },
    },
    defaultVariants: { variant: "default", size: "default" },
  },
);

export interface ButtonProps
  extends ButtonHTMLAttributes<HTMLButtonElement>,
    VariantProps<typeof buttonVariants> {
  // Lends the button's look to the single child element (a link, for example).
  asChild?: boolean;
}

export const Button = forwardRef<HTMLButtonElement, ButtonProps>(
  ({ className, variant, size, asChild = false, ...props }, ref) => {
    const Comp = asChild ? Slot : "button";
    return <Comp ref={ref} className={cn(buttonVariants({ variant, size }), className)} {...props} />;
  },
);
Button.displayName = "Button";
