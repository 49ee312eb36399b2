import { defineConfig } from '@playwright/test'
import { chromiumArgs, chromiumPath } from '../playwright.config'

// Measurements of the pages in Chromium (not tests: they print figures and assert nothing
// about speed). Run: npx playwright test --config bench/playwright.config.ts
export default defineConfig({
  testDir: '.',
  testMatch: /.*\.bench\.ts$/,
  timeout: 300_000,
  workers: 1,
  reporter: [['list']],
  use: { launchOptions: { executablePath: chromiumPath, args: chromiumArgs } },
})
